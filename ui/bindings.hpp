#pragma once

// The UI's wires to the native side: the command call and the five event listeners.

#include <emscripten/val.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/model.hpp"
#include "ui/toolkit/reactive.hpp"
#include "ui/toolkit/task.hpp"

namespace vnk::ui {

// Calls a native command and yields its reply; a rejected call yields undefined.
tendril::async<emscripten::val> invoke(std::string cmd, emscripten::val args = emscripten::val::undefined());

// `leptos_data` read as a Data; nothing when the reply does not read as one.
tendril::async<std::optional<Data>> get_data();

// A page value as a JSON value (undefined, functions and symbols become null).
json to_json(const emscripten::val& value);

// Each subscribes to its event and writes every payload of the right type to its signal.
tendril::async<void> listen_on_retry_event(tendril::write_signal<std::string> set_retry_message);
tendril::async<void> listen_on_prog_event(tendril::write_signal<std::uint32_t> set_progress);
tendril::async<void> listen_on_status_change(tendril::write_signal<std::string> set_button_text);
tendril::async<void> listen_on_prog_text(tendril::write_signal<std::string> set_progress_text);
tendril::async<void> listen_on_download_event(tendril::write_signal<bool> set_downloading);

}  // namespace vnk::ui
