/*
 * Decides the action button's state from local and server data, and runs the commands behind the
 * button. data_load reads leptos_data once, asks for a retry when no server data is present, and
 * otherwise compares versions to pick the button text. The click handlers disable the button at
 * once and spawn a task that invokes the native command; that task enables the button again when a
 * string reply arrives.
 */
#include "ui/tasks.hpp"

#include <utility>

#include "ui/bindings.hpp"
#include "ui/toolkit/dom.hpp"

using emscripten::val;
using tendril::console_log;

namespace vnk::ui {

namespace {

// A non-string reply, such as undefined from a rejected invoke, returns before the button is
// enabled. A reply of "Error" sets the error message, which App shows in its error modal.
tendril::async<void> download_task(tendril::write_signal<std::string> set_error_message,
                                   tendril::write_signal<bool> set_button_disabled) {
    val reply = co_await invoke("download_file_new");
    if (!reply.isString()) {
        console_log("Error during invoke");
        co_return;
    }
    auto text = reply.as<std::string>();
    console_log("Invoked download_file_new, reply: " + text);
    if (text == "Error") set_error_message.set("Error downloading install files.");
    set_button_disabled.set(false);
}

tendril::async<void> launch_task(tendril::write_signal<bool> set_button_disabled) {
    val reply = co_await invoke("launch");
    if (!reply.isString()) {
        console_log("Error during invoke");
        co_return;
    }
    console_log("Invoked launch");
    set_button_disabled.set(false);
}

}  // namespace

// Example: "vnk-1.4.2" gives "1.4.2", "a-b-c" gives "c", "1.4" stays whole and "x-" gives the
// empty string.
std::string version_label_of(std::string_view launcher_version) {
    auto dash = launcher_version.rfind('-');
    if (dash == std::string_view::npos) return std::string(launcher_version);
    return std::string(launcher_version.substr(dash + 1));
}

tendril::async<void> data_load(tendril::write_signal<std::string> set_version_label,
                               tendril::write_signal<std::string> set_button_text,
                               tendril::write_signal<bool> set_button_disabled,
                               tendril::write_signal<std::string> set_progress_text,
                               tendril::write_signal<bool> set_downloading) {
    console_log("Creating resources ... \n");
    auto data = co_await get_data();
    // get_data has already logged the failure, and the button keeps its earlier text.
    if (!data) co_return;
    if (!data->server_data) {
        console_log("Resources not loaded: no server data yet");
        // Nothing waits on the retry. The button keeps "Connecting..." until a status event writes
        // it.
        tendril::spawn_local(retry_task());
        co_return;
    }
    const auto& local = data->local_data;
    const auto& server = *data->server_data;
    console_log("Local launcher ver:" + local.launcher_version + "... \n");
    console_log("Server launcher ver:" + server.launcher.version + "... \n");

    set_version_label.set(version_label_of(local.launcher_version));
    // Checks run in priority order. A launcher mismatch wins over everything; next, an empty local
    // release means nothing is installed; next comes a release mismatch; only full agreement gives
    // PLAY. Example: equal launcher versions with release "" give "INSTALL".
    if (local.launcher_version != server.launcher.version) {
        set_button_text.set("UPDATE LAUNCHER");
        set_button_disabled.set(false);
    } else if (local.release_version.empty()) {
        set_button_text.set("INSTALL");
        set_button_disabled.set(false);
    } else if (local.release_version != server.release.version) {
        set_button_text.set("UPDATE GAME");
    } else {
        // PLAY also clears the progress text and the downloading flag, which hides the progress
        // area.
        set_button_text.set("PLAY");
        set_progress_text.set("");
        set_downloading.set(false);
        set_button_disabled.set(false);
    }
}

tendril::async<void> retry_task() {
    val reply = co_await invoke("retry_request");
    if (reply.isString()) {
        console_log("Retry request response: " + reply.as<std::string>());
    } else {
        console_log("Retry request empty");
    }
}

void download_handler(val, tendril::write_signal<bool> set_button_disabled,
                      tendril::write_signal<std::string> set_error_message) {
    console_log("Download function triggered ... \n");
    // Disabling first keeps the browser from delivering further clicks while the command runs.
    set_button_disabled.set(true);
    tendril::spawn_local(download_task(std::move(set_error_message), std::move(set_button_disabled)));
}

void launch_handler(val, tendril::write_signal<bool> set_button_disabled) {
    console_log("Launch function triggered ... \n");
    set_button_disabled.set(true);
    tendril::spawn_local(launch_task(std::move(set_button_disabled)));
}

}  // namespace vnk::ui
