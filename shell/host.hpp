#pragma once

// The application as a main-thread object: what `builder::run` drives, and what tests
// drive turn by turn. Free of GTK.

#include <memory>

#include "shell/app.hpp"

namespace vnk::shell {

class host {
public:
    struct impl;

    // Opens the display, creates the web context and the window with its web view (shown,
    // no page yet: an empty document only, which starts the web process). Fails without a
    // display or when the web view cannot be created.
    static result<std::unique_ptr<host>> create(app_config config, std::shared_ptr<const state_registry> state,
                                                command_handler handler);
    ~host();

    app_handle handle() const;

    // Lets the display catch up (the window gets mapped and painted empty) without
    // running anything of the page.
    void flush();

    // Loads the configured page.
    void load_page();

    // Runs the main loop until the window is closed (success) or the web view's process
    // dies (the error).
    result<void> run_until_closed();

    // One main-loop turn; `wait` blocks until something happens.
    void iterate(bool wait);
    bool window_open() const;
    void close_window();

private:
    explicit host(std::unique_ptr<impl> p);
    std::unique_ptr<impl> m_impl;
};

}  // namespace vnk::shell
