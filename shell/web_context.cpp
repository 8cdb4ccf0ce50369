#include "shell/web_context.h"

#include "shell/local_origin.h"

#include <string>
#include <webkit2/webkit2.h>

namespace corvalto::shell {

namespace {

void finish_with_error(WebKitURISchemeRequest* request, std::string const& message)
{
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

bool is_local_host(char const* uri)
{
    auto* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
    if (!parsed)
        return false;
    auto const* host = g_uri_get_host(parsed);
    bool local = host && g_ascii_strcasecmp(host, std::string(local_host).c_str()) == 0;
    g_uri_unref(parsed);
    return local;
}

// Answers one request of the local origin. No content-security-policy header:
// the start page's inline style and script must run. Another host of the
// scheme is no origin of the shell's: it gets nothing.
void serve(WebKitURISchemeRequest* request, gpointer data)
{
    if (!is_local_host(webkit_uri_scheme_request_get_uri(request)))
        return finish_with_error(request, "no such host");
    auto assets = *static_cast<std::span<EmbeddedAsset const>*>(data);
    auto const* asset = find_asset(assets, webkit_uri_scheme_request_get_path(request));
    if (!asset)
        return finish_with_error(request, "no such asset");
    auto content = decompress(*asset);
    if (!content)
        return finish_with_error(request, content.error().message);

    auto* bytes = g_bytes_new(content->data(), content->size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, gint64(content->size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(content_type(asset->key)).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}

Result<std::unique_ptr<WebContext>> WebContext::create(std::span<EmbeddedAsset const> assets)
{
    auto* context = webkit_web_context_new();
    if (!context)
        return fail("cannot create the web context");
    // Must precede the first web process.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    return std::unique_ptr<WebContext>(new WebContext(assets, context));
}

WebContext::WebContext(std::span<EmbeddedAsset const> assets, WebKitWebContext* context)
    : m_assets(assets)
    , m_context(context)
{
    auto scheme = std::string(local_scheme);
    webkit_web_context_register_uri_scheme(m_context, scheme.c_str(), serve, &m_assets, nullptr);
    auto* security = webkit_web_context_get_security_manager(m_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

WebContext::~WebContext()
{
    g_object_unref(m_context);
}

}
