#include "ui/toolkit/callback.hpp"

#include <emscripten/bind.h>
#include <emscripten/emscripten.h>

#include <unordered_map>
#include <utility>

using emscripten::val;

// Only a number reaches JavaScript, never a C++ pointer.
EM_JS(emscripten::EM_VAL, tendril_js_make_callback, (std::uint32_t id),
      { return Emval.toHandle(function(arg) { Module['tendril_call'](id, arg); }); });

namespace tendril {

namespace {

std::uint32_t g_next_id = 1;
std::unordered_map<std::uint32_t, std::function<void(val)>> g_handlers;

void call(std::uint32_t id, val arg) {
    auto it = g_handlers.find(id);
    if (it == g_handlers.end()) return;
    // A handler may drop itself (a rebuilt button); keep the function alive meanwhile.
    auto handler = it->second;
    handler(std::move(arg));
}

}  // namespace

callback make_callback(std::function<void(val)> handler) {
    auto id = g_next_id++;
    g_handlers.emplace(id, std::move(handler));
    return {id, val::take_ownership(tendril_js_make_callback(id))};
}

void drop_callback(std::uint32_t id) { g_handlers.erase(id); }

EMSCRIPTEN_BINDINGS(tendril_callback) { emscripten::function("tendril_call", &call); }

}  // namespace tendril
