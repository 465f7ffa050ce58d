#pragma once

// Our web-view shell: one application with its windows, managed state, a start-up hook,
// one command handler, and events and replies carried to the pages. This header is free of
// GTK; the backend lives in shell/linux/.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "launcher/events.hpp"
#include "launcher/version.hpp"
#include "model/model.hpp"
#include "shell/assets.hpp"

namespace vnk::shell {

struct window_config {
    std::string label;
    std::string page;  // an asset path, "index.html"
    std::string title;
    int width = 0;     // client area, logical pixels
    int height = 0;
    bool resizable = true;
    bool decorated = true;
    bool visible = true;
    bool focused = true;
    bool drop_files = true;  // dropped files are taken by the shell, not the page
};

struct icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // rows from the top, 4 bytes a pixel
};

struct app_config {
    std::string package_name;
    semantic_version version;
    std::string identifier;  // names the web view's profile folders
    window_config window;
    icon window_icon;
    asset_table assets;
};

// Values registered once per type and handed out by type.
class state_registry {
public:
    // False when a value of this type is already registered; the first one stays.
    template <class T>
    bool manage(T value) {
        return m_values.emplace(std::type_index(typeid(T)), std::make_shared<std::any>(std::move(value))).second;
    }

    // A shared handle to the registered value, or null when none is registered.
    template <class T>
    std::shared_ptr<const T> get() const {
        auto it = m_values.find(std::type_index(typeid(T)));
        if (it == m_values.end()) return nullptr;
        return std::shared_ptr<const T>(it->second, std::any_cast<T>(it->second.get()));
    }

private:
    std::map<std::type_index, std::shared_ptr<std::any>> m_values;
};

class bridge;

// What every command and task may hold on to: safe to copy and to use from any thread,
// also after the window is gone (sends are then dropped).
class app_handle {
public:
    app_handle() = default;
    explicit app_handle(std::shared_ptr<bridge> b) : m_bridge(std::move(b)) {}

    const semantic_version& package_version() const;
    const std::string& package_name() const;

    // Sends an event to the pages of every window; the payload is the bare JSON value.
    void emit(std::string_view event, const json& payload) const;
    event_sink sink() const;

    // Opens a target with its default application, after the open-pattern check.
    result<void> open_with_default(std::string_view target) const;

private:
    std::shared_ptr<bridge> m_bridge;
};

class window_ref {
public:
    window_ref() = default;
    window_ref(app_handle app, int view, std::string label)
        : m_app(std::move(app)), m_view(view), m_label(std::move(label)) {}

    const std::string& label() const { return m_label; }
    int view() const { return m_view; }
    const app_handle& app() const { return m_app; }

    // Events go through the calling window to every window.
    void emit(std::string_view event, const json& payload) const { m_app.emit(event, payload); }
    event_sink sink() const { return m_app.sink(); }

private:
    app_handle m_app;
    int m_view = 0;
    std::string m_label;
};

// Settles the page's pending call once; later calls do nothing. Movable, any thread.
class reply_handle {
public:
    using send_fn = std::function<void(bool ok, const json& value)>;

    reply_handle() = default;
    explicit reply_handle(send_fn send) : m_send(std::move(send)) {}

    void resolve(const json& value) { settle(true, value); }
    void reject(const json& value) { settle(false, value); }

private:
    void settle(bool ok, const json& value) {
        if (auto send = std::exchange(m_send, nullptr)) send(ok, value);
    }

    send_fn m_send;
};

// The page's argument object is not part of it: no command reads one, and the page may
// send anything there.
struct command_message {
    std::string name;
    window_ref window;
    std::shared_ptr<const state_registry> state;
    reply_handle reply;
};

using command_handler = std::function<void(command_message)>;
using setup_fn = std::function<result<void>(app_handle)>;

class builder {
public:
    template <class T>
    bool manage(T value) {
        return m_state->manage(std::move(value));
    }
    builder& setup(setup_fn hook) {
        m_setup = std::move(hook);
        return *this;
    }
    builder& invoke_handler(command_handler handler) {
        m_handler = std::move(handler);
        return *this;
    }

    // Builds the application, creates its window, calls the start-up hook, then runs the
    // event loop. Returns only when that fails; closing the last window ends the process.
    result<void> run(app_config config);

private:
    std::shared_ptr<state_registry> m_state = std::make_shared<state_registry>();
    setup_fn m_setup;
    command_handler m_handler;
};

}  // namespace vnk::shell
