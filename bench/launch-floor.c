// The floor for bench/launch: the least a GTK 3 + WebKitGTK 4.1 program does
// to show one page from a private scheme, in a sandboxed web process, as the
// Corvalto window does. Nothing else: no settings, no menus, no bridge.
//
//     launch-floor DIST_DIR      serves DIST_DIR at floor://localhost/
//
// bench/launch compiles it with the system's cc and pkg-config.
#include <string.h>
#include <webkit2/webkit2.h>

static char const* root;

static char const* content_type(char const* file)
{
    if (g_str_has_suffix(file, ".html"))
        return "text/html";
    if (g_str_has_suffix(file, ".js"))
        return "text/javascript";
    if (g_str_has_suffix(file, ".css"))
        return "text/css";
    if (g_str_has_suffix(file, ".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

// The benchmark's own start page asks for its own files only.
static void serve(WebKitURISchemeRequest* request, gpointer data)
{
    (void)data;
    char const* path = webkit_uri_scheme_request_get_path(request);
    char* file = g_build_filename(root, path && strcmp(path, "/") != 0 ? path : "/index.html", NULL);
    gchar* contents = NULL;
    gsize length = 0;
    GError* error = NULL;
    if (!g_file_get_contents(file, &contents, &length, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    } else {
        GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
        webkit_uri_scheme_request_finish(request, stream, (gint64)length, content_type(file));
        g_object_unref(stream);
    }
    g_free(file);
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    if (argc != 2) {
        g_printerr("usage: launch-floor DIST_DIR\n");
        return 2;
    }
    root = argv[1];
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(context, "floor", serve, NULL, NULL);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
