/*
 * Lets the navigation handler refuse a download as it starts, and otherwise has the user pick the
 * file to write. guard_downloads hooks the context's download-started signal; download_started
 * then cancels the download or connects decide_destination, which passes a cleaned-up name and a
 * default folder to the chooser. The choice comes back later through a callback that sets the
 * destination or cancels. One DownloadGuard, owned by the context's signal connection, is the
 * handler data of both signals.
 */
#include "shell/downloads.h"

#include "shell/web_context.h"
#include "shell/web_request.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace corvalto::shell {

void NativeSaveChooser::choose(GtkWindow* parent, std::string const& suggested_name, std::string const& folder,
    Done done)
{
    auto* dialog = gtk_file_chooser_native_new("Salvar arquivo", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Salvar",
        "_Cancelar");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // choose returns before the user answers, so `done` moves to the heap; the handler takes it
    // back and frees it. Any other response than accept, or an accept without a filename, passes
    // on no path.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
        std::unique_ptr<Done> finish(static_cast<Done*>(data));
        std::optional<std::string> path;
        if (response == GTK_RESPONSE_ACCEPT) {
            if (auto* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self))) {
                path = chosen;
                g_free(chosen);
            }
        }
        (*finish)(std::move(path));
        // Drops the reference that gtk_file_chooser_native_new gave us.
        g_object_unref(self);
    }),
        new Done(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::string offered_name(std::string_view suggested_name)
{
    auto slash = suggested_name.find_last_of("/\\");
    auto name = slash == std::string_view::npos ? suggested_name : suggested_name.substr(slash + 1);
    // With only dots left, find_first_not_of gives npos and min caps it at the size: "a/.."
    // becomes "..", then empty, then "download". "../.bashrc" becomes "bashrc".
    name.remove_prefix(std::min(name.find_first_not_of('.'), name.size()));
    return name.empty() ? "download" : std::string(name);
}

std::string downloads_folder()
{
    // GLib owns this string, so it is not freed, unlike `fallback` below.
    if (auto const* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        return folder;
    auto* fallback = g_build_filename(g_get_home_dir(), "Downloads", nullptr);
    std::string folder = g_file_test(fallback, G_FILE_TEST_IS_DIR) ? fallback : g_get_home_dir();
    g_free(fallback);
    return folder;
}

void ask_where_to_save(SaveChooser& chooser, GtkWindow* parent, std::string_view suggested_name, SaveDecision decision)
{
    chooser.choose(parent, offered_name(suggested_name), downloads_folder(), std::move(decision));
}

namespace {

struct DownloadGuard {
    NavigationHandler& navigation;
    SaveChooser& chooser;
};

GtkWindow* window_of(WebKitDownload* download)
{
    auto* view = webkit_download_get_web_view(download);
    // A view outside any window is its own toplevel, hence the type check; the dialog then has no
    // parent.
    auto* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
    return top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

// The engine waits for the destination until it is set or the download
// cancelled; the download is kept alive until then.
gboolean decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data)
{
    auto& guard = *static_cast<DownloadGuard*>(data);
    // Balanced by the unref in the callback, so a chooser must call `done` exactly once.
    g_object_ref(download);
    ask_where_to_save(guard.chooser, window_of(download), suggested_name ? suggested_name : "",
        [download](std::optional<std::string> path) {
            if (path)
                webkit_download_set_destination(download, path->c_str());
            else
                webkit_download_cancel(download);
            g_object_unref(download);
        });
    return TRUE;
}

void download_started(WebKitWebContext*, WebKitDownload* download, gpointer data)
{
    auto& guard = *static_cast<DownloadGuard*>(data);
    auto* request = webkit_download_get_request(download);
    DownloadRequest asked { webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "",
        request_initiator(request) };
    // Judged before decide-destination is connected, so a refused download never opens a dialog.
    if (!guard.navigation.allow_download(asked)) {
        webkit_download_cancel(download);
        return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), data);
}

}

void guard_downloads(WebContext& context, NavigationHandler& navigation, SaveChooser& chooser)
{
    // Lives as long as the context, which lives until the program ends.
    auto* guard = new DownloadGuard { navigation, chooser };
    g_signal_connect_data(
        context.gtk(), "download-started", G_CALLBACK(download_started), guard,
        +[](gpointer data, GClosure*) { delete static_cast<DownloadGuard*>(data); }, GConnectFlags(0));
}

}
