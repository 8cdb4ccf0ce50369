#pragma once

#include "shell/navigation.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;

namespace corvalto::shell {

class WebContext;

// Asks the user where to save a download. Main thread.
class SaveChooser {
public:
    using Done = std::function<void(std::optional<std::string> path)>;
    virtual ~SaveChooser() = default;
    // Offers `suggested_name` in `folder`; `done` gets the chosen path, or
    // nothing when the user declined. Returns at once.
    virtual void choose(GtkWindow* parent, std::string const& suggested_name, std::string const& folder, Done done) = 0;
};

// The desktop's save dialog (GtkFileChooserNative).
class NativeSaveChooser final : public SaveChooser {
public:
    void choose(GtkWindow* parent, std::string const& suggested_name, std::string const& folder, Done done) override;
};

// Where one download goes: the path to write, or nothing to cancel it.
using SaveDecision = std::function<void(std::optional<std::string> path)>;

// Asks `chooser` where to save a download the engine suggests
// `suggested_name` for: the name's last path part without leading dots
// (nothing hidden by default), in the user's Downloads folder.
void ask_where_to_save(SaveChooser& chooser, GtkWindow* parent, std::string_view suggested_name, SaveDecision decision);

// The name offered for `suggested_name`, as above; "download" when nothing
// is left.
std::string offered_name(std::string_view suggested_name);

// The user's Downloads folder: the desktop's own, else ~/Downloads when it
// exists, else the home folder.
std::string downloads_folder();

// Takes over every download of `context`'s web views: nothing is written
// without the user's choice.
void guard_downloads(WebContext& context, NavigationHandler& navigation, SaveChooser& chooser);

}
