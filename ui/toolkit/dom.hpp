#pragma once

// Elements, bound attributes and text, dynamic children, click handlers and mounting.

#include <emscripten/val.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ui/toolkit/reactive.hpp"

namespace tendril {

// One DOM element under construction. Attributes land in the order they are given;
// bound ones follow their signals from then on.
class element {
public:
    explicit element(const char* tag);

    element& attr(const char* name, const std::string& value);
    // Present while `value` yields text; re-run whenever a signal it read is written.
    element& attr(const char* name, std::function<std::optional<std::string>()> value);
    element& text(const std::string& value);
    element& text(std::function<std::string()> value);
    element& child(const element& node);
    // A child rebuilt in place whenever a signal that `build` read is written.
    element& dyn(std::function<element()> build);
    element& on_click(std::function<void(emscripten::val)> handler);

    const emscripten::val& node() const { return m_node; }

private:
    emscripten::val m_node;
};

inline element el(const char* tag) { return element(tag); }

// Builds the root component under the page's root owner and appends its view to the body.
void mount_to_body(const std::function<element(scope&)>& component);

// One log entry in the page's console.
void console_log(std::string_view line);

}  // namespace tendril
