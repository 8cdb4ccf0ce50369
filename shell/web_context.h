#pragma once

#include "shell/assets.h"

#include <corvalto/error.h>
#include <memory>
#include <span>

typedef struct _WebKitWebContext WebKitWebContext;

namespace corvalto::shell {

// The web engine's context for the program's web views: sandboxed web
// processes and the private scheme of the local origin, which serves the
// embedded assets from memory. Main thread; create it before any web view.
class WebContext {
public:
    static Result<std::unique_ptr<WebContext>> create(std::span<EmbeddedAsset const> assets);
    ~WebContext();

    WebContext(WebContext const&) = delete;
    WebContext& operator=(WebContext const&) = delete;

    WebKitWebContext* gtk() const { return m_context; }

private:
    WebContext(std::span<EmbeddedAsset const>, WebKitWebContext*);

    std::span<EmbeddedAsset const> m_assets;
    WebKitWebContext* m_context { nullptr };
};

}
