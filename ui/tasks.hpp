#pragma once

// The UI's own logic: the data load at start and the action button's handlers.

#include <emscripten/val.h>

#include <string>
#include <string_view>

#include "ui/toolkit/reactive.hpp"
#include "ui/toolkit/task.hpp"

namespace vnk::ui {

// The part of a launcher version after its last "-" (all of it without one).
std::string version_label_of(std::string_view launcher_version);

tendril::async<void> data_load(tendril::write_signal<std::string> set_version_label,
                               tendril::write_signal<std::string> set_button_text,
                               tendril::write_signal<bool> set_button_disabled,
                               tendril::write_signal<std::string> set_progress_text,
                               tendril::write_signal<bool> set_downloading);

tendril::async<void> retry_task();

void download_handler(emscripten::val click, tendril::write_signal<bool> set_button_disabled,
                      tendril::write_signal<std::string> set_error_message);

void launch_handler(emscripten::val click, tendril::write_signal<bool> set_button_disabled);

}  // namespace vnk::ui
