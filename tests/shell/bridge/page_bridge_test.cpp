// The bridge in a real WebKitGTK web view under a private Xvfb display:
// pages of the shell's own scheme call commands through window.corvalto,
// and frames the policy must not trust try the same.

#include "shell/bridge/page_bridge.h"
#include "shell/bridge/scripts.h"
#include "src/commands/dispatch.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <map>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

using namespace corvalto;

namespace {

// A display and a scratch home of our own, so nothing touches the real home
// and the test runs with no display at all.
class WindowEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        char scratch_template[] = "/tmp/corvalto-bridge-XXXXXX";
        ASSERT_NE(mkdtemp(scratch_template), nullptr);
        m_scratch = scratch_template;
        for (auto [name, sub] : { std::pair { "HOME", "/home" }, { "XDG_RUNTIME_DIR", "/run" },
                 { "XDG_CACHE_HOME", "/cache" }, { "XDG_DATA_HOME", "/data" }, { "MESA_SHADER_CACHE_DIR", "/mesa" } }) {
            auto path = m_scratch + sub;
            ASSERT_EQ(g_mkdir_with_parents(path.c_str(), 0700), 0);
            setenv(name, path.c_str(), 1);
        }
        unsetenv("WEBKIT_INSPECTOR_SERVER");
        unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        m_xvfb = fork();
        ASSERT_GE(m_xvfb, 0);
        if (m_xvfb == 0) {
            close(fds[0]);
            auto fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number.push_back(c);
        close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + number).c_str(), 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }

    void TearDown() override
    {
        if (m_xvfb > 0) {
            kill(m_xvfb, SIGTERM);
            waitpid(m_xvfb, nullptr, 0);
        }
        if (!m_scratch.empty())
            std::system(("rm -rf '" + m_scratch + "'").c_str());
    }

private:
    pid_t m_xvfb { -1 };
    std::string m_scratch;
};

[[maybe_unused]] auto* const window_environment = ::testing::AddGlobalTestEnvironment(new WindowEnvironment);

// The GLib main loop as the dispatcher's way back to the main thread.
class GlibMainThread final : public MainThreadRunner {
public:
    bool run_on_main(std::function<void()> task) override
    {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(task)),
            +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        return true;
    }
};

class FakeUpdates final : public commands::UpdateService {
public:
    Result<std::optional<std::string>> check_for_update() override { return std::optional<std::string>("1.0.4"); }
    Result<commands::InstallOutcome> install_update() override
    {
        return fail("The signature verification failed");
    }
};

// Pages by scheme and host, then path.
std::map<std::string, std::string> const pages = {
    { "corvalto://localhost/top.html", R"html(<!doctype html>
<script>
  window.frameResults = {};
  window.addEventListener('message', (e) => { window.frameResults[e.data.name] = e.data; });
</script>
<div id="drag" data-corvalto-drag-region style="height:100px;width:400px"><span id="inner">arrastar</span></div>
<iframe src="othersite://evil/frame.html?name=cross-origin"></iframe>
<iframe sandbox="allow-scripts" src="corvalto://localhost/frame.html?name=sandboxed"></iframe>
<iframe src="corvalto://localhost/frame.html?name=same-origin"></iframe>
)html" },
    { "frame.html", R"html(<!doctype html>
<script>
  const name = new URLSearchParams(location.search).get('name');
  const report = (ok, value) => parent.postMessage({ name, ok, value, origin: self.origin }, '*');
  window.corvalto.invoke('versao_app', {}).then((v) => report(true, v), (e) => report(false, e));
</script>
)html" },
};

void serve(WebKitURISchemeRequest* request, gpointer)
{
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string key = uri.substr(0, uri.find('?'));
    auto found = pages.find(key);
    if (found == pages.end())
        found = pages.find(key.substr(key.rfind('/') + 1));
    if (found == pages.end()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* bytes = g_bytes_new(found->second.data(), found->second.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(found->second.size()), "text/html");
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void register_schemes()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    auto* context = webkit_web_context_get_default();
    auto* security = webkit_web_context_get_security_manager(context);
    for (auto scheme : { "corvalto", "othersite" }) {
        webkit_web_context_register_uri_scheme(context, scheme, serve, nullptr, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
}

class PageBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        register_schemes();
        auto created = shell::policy::AccessPolicy::compiled({ "corvalto", "localhost", { "corvalto" } });
        ASSERT_TRUE(created) << created.error().message;
        m_policy.emplace(std::move(*created));
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(m_window), 800, 600);
        m_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        auto attached = shell::bridge::PageBridge::attach(m_view, "main", *m_policy, m_dispatcher);
        ASSERT_TRUE(attached) << attached.error().message;
        gtk_widget_show_all(m_window);
    }

    void TearDown() override
    {
        if (m_window)
            gtk_widget_destroy(m_window);
    }

    void load(char const* uri)
    {
        auto* loop = g_main_loop_new(nullptr, FALSE);
        auto id = g_signal_connect(m_view, "load-changed",
            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, GMainLoop* l) {
                if (event == WEBKIT_LOAD_FINISHED)
                    g_main_loop_quit(l);
            }),
            loop);
        webkit_web_view_load_uri(m_view, uri);
        run_with_timeout(loop);
        g_signal_handler_disconnect(m_view, id);
        g_main_loop_unref(loop);
    }

    // Runs `body` as an async function in the page's own world and returns
    // what it returns, as JSON text.
    std::string run_js(std::string const& body)
    {
        struct Outcome {
            GMainLoop* loop;
            std::string text;
        } outcome { g_main_loop_new(nullptr, FALSE), "<no answer>" };
        std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
        webkit_web_view_call_async_javascript_function(
            m_view, wrapped.c_str(), -1, nullptr, nullptr, nullptr,
            nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto* o = static_cast<Outcome*>(data);
                GError* error = nullptr;
                JSCValue* value
                    = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (value) {
                    char* text = jsc_value_to_string(value);
                    o->text = text;
                    g_free(text);
                    g_object_unref(value);
                } else {
                    o->text = std::string("<error: ") + error->message + ">";
                    g_error_free(error);
                }
                g_main_loop_quit(o->loop);
            },
            &outcome);
        run_with_timeout(outcome.loop);
        g_main_loop_unref(outcome.loop);
        return outcome.text;
    }

    // The settled value of a command call: {"ok":...,"type":...,"value":...}.
    std::string call(std::string const& command, std::string const& args = "{}")
    {
        return run_js("try { const v = await window.corvalto.invoke(" + nlohmann::json(command).dump() + ", " + args
            + "); return { ok: true, type: typeof v, value: v }; }"
              " catch (e) { return { ok: false, type: typeof e, value: e }; }");
    }

    static std::string refused(std::string const& command)
    {
        return nlohmann::json { { "ok", false }, { "type", "string" }, { "value", shell::policy::refusal_text(command) } }
            .dump();
    }

    void run_with_timeout(GMainLoop* loop)
    {
        auto timer = g_timeout_add_seconds(
            30, +[](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                ADD_FAILURE() << "timed out";
                return G_SOURCE_REMOVE;
            },
            loop);
        g_main_loop_run(loop);
        g_source_remove_by_user_data(loop);
        (void)timer;
    }

    GlibMainThread m_main_thread;
    commands::TaskPool m_tasks { commands::update_task_limits };
    commands::CommandDispatcher m_dispatcher { "1.0.3", std::make_shared<FakeUpdates>(), m_main_thread,
        [this](std::function<void()> task) { return m_tasks.submit(std::move(task)); } };
    std::optional<shell::policy::AccessPolicy> m_policy;
    GtkWidget* m_window { nullptr };
    WebKitWebView* m_view { nullptr };
};

}

TEST_F(PageBridgeTest, AllowedPageCallsTheCommandsAndGetsEachAnswerOnce)
{
    load("corvalto://localhost/top.html");
    EXPECT_EQ(call("versao_app"), R"({"ok":true,"type":"string","value":"1.0.3"})");
    EXPECT_EQ(call("versao_app", R"({"ignored": [1, 2]})"), R"({"ok":true,"type":"string","value":"1.0.3"})");
    // The update commands run as tasks and answer through the main loop.
    EXPECT_EQ(call("verificar_atualizacao"), R"({"ok":true,"type":"string","value":"1.0.4"})");
    EXPECT_EQ(call("instalar_atualizacao"),
        R"({"ok":false,"type":"string","value":"The signature verification failed"})");
    EXPECT_EQ(call("plugin:window|start_dragging"), R"({"ok":true,"type":"object","value":null})");
    EXPECT_EQ(call(std::string(shell::policy::channel_data_fetch_key)),
        nlohmann::json({ { "ok", false }, { "type", "string" },
                           { "value", "Command " + std::string(shell::policy::channel_data_fetch_key) + " not found" } })
            .dump());

    for (auto name : { "Versao_app", "versao_app ", "versao", "plugin:updater|check", "plugin:updater|download",
             "plugin:updater|install", "plugin:updater|download_and_install",
             "plugin:window|internal_toggle_maximize", "inventado" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(name), refused(name));
    }

    // Two calls at once, each with its own answer.
    EXPECT_EQ(run_js("return await Promise.all([window.corvalto.invoke('verificar_atualizacao'),"
                     " window.corvalto.invoke('versao_app')]);"),
        R"(["1.0.4","1.0.3"])");
}

TEST_F(PageBridgeTest, PageWorldCannotSeeTheHandlerNorReplaceTheInterface)
{
    load("corvalto://localhost/top.html");
    EXPECT_EQ(run_js("return typeof (window.webkit && window.webkit.messageHandlers"
                     " && window.webkit.messageHandlers.corvalto);"),
        R"("undefined")");
    EXPECT_EQ(run_js("try { window.corvalto = { invoke: () => 'fake' }; } catch (e) {}"
                     " return typeof window.corvalto.invoke('versao_app').then;"),
        R"("function")");
    // A forged request carries whatever the page likes; the caller is still
    // judged by the frame the relay sees.
    EXPECT_EQ(run_js(R"js(
        return await new Promise((resolve) => {
          document.addEventListener('corvalto:bridge-reply', (e) => resolve(JSON.parse(e.detail)), { once: true });
          document.dispatchEvent(new CustomEvent('corvalto:bridge-request', { detail: JSON.stringify({
            id: 999, command: 'plugin:updater|install', args: {},
            frame: { origin: 'corvalto://localhost', url: 'corvalto://localhost/', top: true } }) }));
        });)js"),
        R"({"id":999,"ok":false,"value":"Command plugin:updater|install not allowed by ACL"})");
}

TEST_F(PageBridgeTest, FramesThePolicyDoesNotTrustAreRefused)
{
    load("corvalto://localhost/top.html");
    auto results = run_js(R"js(
        for (let i = 0; i < 200 && Object.keys(window.frameResults).length < 3; ++i)
          await new Promise((r) => setTimeout(r, 25));
        const r = window.frameResults;
        return [r['cross-origin'], r['sandboxed'], r['same-origin']];)js");
    auto json = nlohmann::json::parse(results, nullptr, false);
    ASSERT_TRUE(json.is_array()) << results;
    ASSERT_EQ(json.size(), 3u) << results;
    EXPECT_EQ(json[0], (nlohmann::json { { "name", "cross-origin" }, { "ok", false }, { "value", "Command versao_app not allowed by ACL" }, { "origin", "othersite://evil" } }));
    EXPECT_EQ(json[1], (nlohmann::json { { "name", "sandboxed" }, { "ok", false }, { "value", "Command versao_app not allowed by ACL" }, { "origin", "null" } }));
    // A frame of the shell's own origin is a local page like its parent.
    EXPECT_EQ(json[2], (nlohmann::json { { "name", "same-origin" }, { "ok", true }, { "value", "1.0.3" }, { "origin", "corvalto://localhost" } }));
}

TEST_F(PageBridgeTest, DoubleClickOnADragRegionLeavesTheWindowAlone)
{
    load("corvalto://localhost/top.html");
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
    // The toggle is sent and refused; wait until its refusal has come back
    // by making a call after it (answers keep their order on the main loop).
    run_js(R"js(
        const inner = document.getElementById('inner');
        const at = { bubbles: true, button: 0 };
        inner.dispatchEvent(new MouseEvent('mousedown', { ...at, detail: 1 }));
        inner.dispatchEvent(new MouseEvent('mouseup', { ...at, detail: 1 }));
        inner.dispatchEvent(new MouseEvent('dblclick', { ...at, detail: 2 }));
        return await window.corvalto.invoke('versao_app');)js");
    for (int i = 0; i < 20; ++i)
        g_main_context_iteration(nullptr, FALSE);
    int after_width = 0, after_height = 0;
    gtk_window_get_size(GTK_WINDOW(m_window), &after_width, &after_height);
    EXPECT_EQ(after_width, width);
    EXPECT_EQ(after_height, height);
    EXPECT_FALSE(gtk_window_is_maximized(GTK_WINDOW(m_window)));
}
