// The shell on GTK 3 and WebKitGTK 4.1: the window, its web view, the asset scheme, the
// script message handler and the main-thread side of the bridge.

#include "shell/host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "platform/process.hpp"
#include "shell/bridge.hpp"

namespace vnk::shell {

namespace {

constexpr const char* k_scheme = "vnk";
constexpr const char* k_origin = "vnk://localhost";
constexpr const char* k_handler = "vnk";

template <class T>
struct g_unref {
    void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using g_ptr = std::unique_ptr<T, g_unref<T>>;

void disable_feature(WebKitSettings* settings, const char* identifier) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0) {
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
    }
    webkit_feature_list_unref(features);
}

// JSC's UTF-8 conversion stops at a lone surrogate and cuts the message short. The page's
// JSON.stringify escapes them, but a message posted as it stands may hold one; it is made
// well formed first, in the message's own context (the UI process's, not the page's).
std::string message_text(JSCValue* value) {
    JSCContext* context = jsc_value_get_context(value);
    g_ptr<JSCValue> well_formed(jsc_context_evaluate(context, "(s) => s.toWellFormed()", -1));
    g_ptr<JSCValue> fixed(jsc_value_function_call(well_formed.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE));
    jsc_context_clear_exception(context);
    g_autofree char* text =
        jsc_value_to_string(fixed && jsc_value_is_string(fixed.get()) ? fixed.get() : value);
    return text ? text : "";
}

std::string uri_scheme(const char* uri) {
    if (!uri) return {};
    g_autofree char* scheme = g_uri_parse_scheme(uri);
    return scheme ? scheme : "";
}

}  // namespace

// The part every handle shares. Sending is safe from any thread; the views are touched
// only on the main thread, inside `drain`.
class bridge : public std::enable_shared_from_this<bridge> {
public:
    struct view_entry {
        WebKitWebView* view = nullptr;
        std::string label;
        std::map<std::string, int, std::less<>> listening;
    };

    explicit bridge(const app_config& config)
        : m_name(config.package_name), m_version(config.version), m_queue([this] { schedule(); }) {}

    const std::string& name() const { return m_name; }
    const semantic_version& version() const { return m_version; }

    void push(outgoing item) { m_queue.push(std::move(item)); }

    // Main thread.
    int add_view(WebKitWebView* view, std::string label) {
        int id = ++m_last_view;
        m_views[id] = view_entry{view, std::move(label), {}};
        return id;
    }
    void remove_view(int id) { m_views.erase(id); }
    view_entry* find_view(int id) {
        auto it = m_views.find(id);
        return it == m_views.end() ? nullptr : &it->second;
    }

private:
    void schedule() {
        // The idle source keeps the bridge alive until it has run.
        auto* keep = new std::shared_ptr<bridge>(shared_from_this());
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::shared_ptr<bridge>*>(data))->drain();
                return G_SOURCE_REMOVE;
            },
            keep, [](gpointer data) { delete static_cast<std::shared_ptr<bridge>*>(data); });
    }

    void drain() {
        std::vector<outgoing> items = m_queue.take();
        for (auto& [id, entry] : m_views) {
            std::vector<const std::string*> batch;
            for (const auto& item : items) {
                bool wanted = item.what == outgoing::kind::reply
                                  ? item.view == id
                                  : entry.listening.find(item.event) != entry.listening.end();
                if (wanted) batch.push_back(&item.item);
            }
            if (batch.empty()) continue;
            std::string script = batch_script(batch);
            webkit_web_view_evaluate_javascript(entry.view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    }

    std::string m_name;
    semantic_version m_version;
    main_queue m_queue;
    std::map<int, view_entry> m_views;
    int m_last_view = 0;
};

const semantic_version& app_handle::package_version() const { return m_bridge->version(); }
const std::string& app_handle::package_name() const { return m_bridge->name(); }

void app_handle::emit(std::string_view event, const json& payload) const {
    if (!m_bridge) return;
    m_bridge->push({outgoing::kind::event, 0, std::string(event), event_item(event, payload)});
}

event_sink app_handle::sink() const {
    return [handle = *this](std::string_view event, const json& payload) { handle.emit(event, payload); };
}

result<void> app_handle::open_with_default(std::string_view target) const { return open_with_default_app(target); }

struct host::impl {
    app_config config;
    std::shared_ptr<const state_registry> state;
    command_handler handler;
    std::shared_ptr<bridge> core;

    g_ptr<WebKitWebContext> context;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    int view_id = 0;
    std::string failure;
    bool closed = false;

    ~impl() {
        if (window) {
            g_signal_handlers_disconnect_by_data(window, this);
            if (view) g_signal_handlers_disconnect_by_data(view, this);
            if (view) {
                auto* ucm = webkit_web_view_get_user_content_manager(view);
                g_signal_handlers_disconnect_by_data(ucm, this);
            }
            gtk_widget_destroy(window);
        }
        if (view_id) core->remove_view(view_id);
        if (context) g_signal_handlers_disconnect_by_data(context.get(), this);
    }

    // The asset scheme: every request answered from the table.
    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<impl*>(data);
        std::string path = request_path(webkit_uri_scheme_request_get_path(request));
        const asset_entry* entry = find_asset(self->config.assets, path);
        if (!entry) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto bytes = asset_bytes(*entry);
        if (!bytes) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, bytes.error().text.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        std::string type(content_type(entry->key, *bytes));
        auto* owned = new std::string(std::move(*bytes));
        GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                    [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
        g_ptr<GInputStream> stream(g_memory_input_stream_new_from_bytes(gbytes));
        g_bytes_unref(gbytes);
        g_ptr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(owned->size())));
        webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
        // Without real headers fetch() sees no Content-Type, and WebAssembly streaming
        // refuses the module.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", type.c_str());
        soup_message_headers_set_content_length(headers, static_cast<goffset>(owned->size()));
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
        webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    // A page's message. Only a page of our own origin in this view may use the bridge.
    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* js, gpointer data) {
        auto* self = static_cast<impl*>(data);
        const char* uri = webkit_web_view_get_uri(self->view);
        if (uri_scheme(uri) != k_scheme) return;
        JSCValue* value = webkit_javascript_result_get_js_value(js);
        if (!jsc_value_is_string(value)) return;
        auto msg = parse_page_message(message_text(value));
        if (!msg) return;

        reply_handle reply([core = self->core, view = self->view_id, token = msg->token, id = msg->id](
                               bool ok, const json& value) {
            core->push({outgoing::kind::reply, view, {}, reply_item(token, id, ok, value)});
        });
        auto* entry = self->core->find_view(self->view_id);
        switch (msg->what) {
            case page_message::kind::listen:
                ++entry->listening[msg->event];
                reply.resolve(msg->id);
                break;
            case page_message::kind::unlisten: {
                auto it = entry->listening.find(msg->event);
                if (it != entry->listening.end() && --it->second <= 0) entry->listening.erase(it);
                break;
            }
            case page_message::kind::invalid:
                reply.reject(json(msg->error));
                break;
            case page_message::kind::invoke:
                if (!self->handler) {
                    reply.reject(json("command " + msg->cmd + " not found"));
                    break;
                }
                self->handler(command_message{std::move(msg->cmd),
                                              window_ref(app_handle(self->core), self->view_id, entry->label),
                                              self->state, std::move(reply)});
                break;
        }
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // A new page starts with no subscriptions; the old page's are gone with it.
        auto* self = static_cast<impl*>(data);
        if (event != WEBKIT_LOAD_COMMITTED) return;
        if (auto* entry = self->core->find_view(self->view_id)) entry->listening.clear();
    }

    // The page stays ours: links that want a new window open in the default browser, and
    // nothing navigates the view away from the embedded UI.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string scheme = uri_scheme(uri);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            if (scheme == "http" || scheme == "https") {
                GError* error = nullptr;
                if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
                    std::printf("Error opening link %s: %s\n", uri, error ? error->message : "");
                    g_clear_error(&error);
                }
            }
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (scheme == k_scheme || scheme == "about") return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<impl*>(data);
        self->failure = reason == WEBKIT_WEB_PROCESS_CRASHED ? "the web view's process crashed"
                                                              : "the web view's process ended";
        gtk_main_quit();
    }

    // Dropped files: the shell takes the drop before the web view sees it and tells the
    // page; the page never navigates to the file.
    static gboolean on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
        g_signal_stop_emission_by_name(w, "drag-motion");
        gdk_drag_status(ctx, GDK_ACTION_COPY, time);
        return TRUE;
    }
    static void on_drag_leave(GtkWidget* w, GdkDragContext*, guint, gpointer) {
        g_signal_stop_emission_by_name(w, "drag-leave");
    }
    static gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
        g_signal_stop_emission_by_name(w, "drag-drop");
        gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
    }
    static void on_drag_data(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel, guint,
                             guint time, gpointer data) {
        g_signal_stop_emission_by_name(w, "drag-data-received");
        auto* self = static_cast<impl*>(data);
        json paths = json::array();
        if (gchar** uris = gtk_selection_data_get_uris(sel)) {
            for (gchar** u = uris; *u; ++u) {
                if (g_autofree char* file = g_filename_from_uri(*u, nullptr, nullptr)) paths.push_back(file);
            }
            g_strfreev(uris);
        }
        gtk_drag_finish(ctx, TRUE, FALSE, time);
        if (!paths.empty()) {
            app_handle(self->core).emit("vnk://drag-drop",
                                         json{{"paths", std::move(paths)}, {"position", {{"x", x}, {"y", y}}}});
        }
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) { return FALSE; }
    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<impl*>(data);
        self->closed = true;
        if (self->view_id) self->core->remove_view(std::exchange(self->view_id, 0));
        self->window = nullptr;
        self->view = nullptr;
        if (gtk_main_level() > 0) gtk_main_quit();
    }
};

host::host(std::unique_ptr<impl> p) : m_impl(std::move(p)) {}
host::~host() = default;

result<std::unique_ptr<host>> host::create(app_config config, std::shared_ptr<const state_registry> state,
                                           command_handler handler) {
    if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open the display");

    auto p = std::make_unique<impl>();
    p->config = std::move(config);
    p->state = std::move(state);
    p->handler = std::move(handler);
    p->core = std::make_shared<bridge>(p->config);
    impl* self = p.get();

    // The profile lives in folders named by the application identifier.
    g_autofree char* data_dir = g_build_filename(g_get_user_data_dir(), self->config.identifier.c_str(), nullptr);
    g_autofree char* cache_dir = g_build_filename(g_get_user_cache_dir(), self->config.identifier.c_str(), nullptr);
    g_ptr<WebKitWebsiteDataManager> data(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir, "base-cache-directory",
                     cache_dir, nullptr)));
    self->context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    if (!self->context) return make_error("the web view's context cannot be created");
    webkit_web_context_register_uri_scheme(self->context.get(), k_scheme, &impl::serve, self, nullptr);
    auto* security = webkit_web_context_get_security_manager(self->context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, k_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_scheme);

    g_ptr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
    const window_config& wc = self->config.window;
    std::string script = page_script(k_handler, wc.label);
    const char* allow[] = {"vnk://localhost/*", nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm.get(), user_script);
    webkit_user_script_unref(user_script);
    g_signal_connect(ucm.get(), "script-message-received::vnk", G_CALLBACK(&impl::on_message), self);
    if (!webkit_user_content_manager_register_script_message_handler(ucm.get(), k_handler)) {
        return make_error("the script message handler cannot be registered");
    }

    GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context.get(),
                                                     "user-content-manager", ucm.get(), nullptr));
    if (!view_widget) return make_error("the web view cannot be created");
    self->view = WEBKIT_WEB_VIEW(view_widget);
    WebKitSettings* settings = webkit_web_view_get_settings(self->view);
    // The page's console lines go to standard error (whatever the setting's name says),
    // the one place where the UI's own diagnostics can be seen.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    // One small fixed page needs no GPU compositing; without it the web process loads no GL
    // stack (software GL on machines without a GPU) and compiles no shaders at start.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Every asset is served from memory, so the engine's link preloads gain nothing, and its
    // preload of the UI module (a CORS request, sent with an Origin header) can never serve the
    // glue's same-origin fetch: the module was read twice and the engine warned, three seconds
    // after the load, that the preload went unused. The page keeps its links; the engine
    // leaves them be.
    disable_feature(settings, "LinkPreload");
    // The web process takes longer to start than the hook usually runs: an empty document
    // starts it now, so it comes up beside the start-up hook instead of after it.
    webkit_web_view_load_uri(self->view, "about:blank");
    self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    self->view_id = self->core->add_view(self->view, wc.label);

    GtkWindow* win = GTK_WINDOW(self->window);
    gtk_window_set_title(win, wc.title.c_str());
    gtk_window_set_decorated(win, wc.decorated);
    gtk_window_set_default_size(win, wc.width, wc.height);
    gtk_widget_set_size_request(view_widget, wc.width, wc.height);
    gtk_window_set_resizable(win, wc.resizable);
    const icon& ic = self->config.window_icon;
    if (ic.width > 0 && ic.rgba.size() == static_cast<std::size_t>(ic.width) * ic.height * 4) {
        g_ptr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(ic.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, ic.width,
                                                         ic.height, ic.width * 4, nullptr, nullptr));
        gtk_window_set_icon(win, pixbuf.get());
    }
    gtk_container_add(GTK_CONTAINER(self->window), view_widget);

    g_signal_connect(self->window, "delete-event", G_CALLBACK(&impl::on_delete), self);
    g_signal_connect(self->window, "destroy", G_CALLBACK(&impl::on_destroy), self);
    g_signal_connect(view_widget, "load-changed", G_CALLBACK(&impl::on_load_changed), self);
    g_signal_connect(view_widget, "decide-policy", G_CALLBACK(&impl::on_decide_policy), self);
    g_signal_connect(view_widget, "create", G_CALLBACK(&impl::on_create), self);
    g_signal_connect(view_widget, "web-process-terminated", G_CALLBACK(&impl::on_web_process_terminated), self);
    if (wc.drop_files) {
        g_signal_connect(view_widget, "drag-motion", G_CALLBACK(&impl::on_drag_motion), self);
        g_signal_connect(view_widget, "drag-leave", G_CALLBACK(&impl::on_drag_leave), self);
        g_signal_connect(view_widget, "drag-drop", G_CALLBACK(&impl::on_drag_drop), self);
        g_signal_connect(view_widget, "drag-data-received", G_CALLBACK(&impl::on_drag_data), self);
    }

    if (wc.visible) {
        gtk_widget_show_all(self->window);
        if (wc.focused) gtk_window_present(win);
    }
    return std::unique_ptr<host>(new host(std::move(p)));
}

app_handle host::handle() const { return app_handle(m_impl->core); }

void host::flush() {
    gdk_display_flush(gdk_display_get_default());
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    gdk_display_sync(gdk_display_get_default());
}

void host::load_page() {
    if (!m_impl->view) return;
    std::string uri = std::string(k_origin) + "/" + m_impl->config.window.page;
    webkit_web_view_load_uri(m_impl->view, uri.c_str());
}

result<void> host::run_until_closed() {
    if (m_impl->closed) return {};
    gtk_main();
    if (!m_impl->failure.empty()) return make_error(m_impl->failure);
    return {};
}

void host::iterate(bool wait) { gtk_main_iteration_do(wait); }
bool host::window_open() const { return !m_impl->closed; }
void host::close_window() {
    if (m_impl->window) gtk_widget_destroy(m_impl->window);
}

result<void> builder::run(app_config config) {
    auto made = host::create(std::move(config), m_state, std::move(m_handler));
    if (!made) return made.error();
    host& h = **made;
    // The window is on screen, still empty, while the hook runs; nothing of the page runs.
    h.flush();
    if (m_setup) {
        auto hooked = std::exchange(m_setup, nullptr)(h.handle());
        if (!hooked) return hooked.error();
    }
    h.load_page();
    auto ran = h.run_until_closed();
    if (!ran) return ran.error();
    // The last window is closed: the application ends.
    exit_process();
}

}  // namespace vnk::shell
