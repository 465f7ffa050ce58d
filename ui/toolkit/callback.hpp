#pragma once

// JavaScript functions that call back into C++ handlers.

#include <emscripten/val.h>

#include <cstdint>
#include <functional>

namespace tendril {

struct callback {
    std::uint32_t id;
    emscripten::val function;  // a JavaScript function of one argument
};

// Registers `handler` and makes a JavaScript function that calls it with its first argument.
callback make_callback(std::function<void(emscripten::val)> handler);
// After this the JavaScript function does nothing.
void drop_callback(std::uint32_t id);

}  // namespace tendril
