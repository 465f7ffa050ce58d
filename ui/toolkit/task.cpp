/*
 * Hands JavaScript a number, never a pointer, for each suspended coroutine. queue_resume and
 * promise_awaiter store the handle under a fresh id in one of two maps, and the microtask or
 * promise reaction later calls the bound step or settle, which finds, erases and resumes it. Both
 * maps draw ids from one counter, so they never clash; an unknown id is ignored.
 */
#include "ui/toolkit/task.hpp"

#include <emscripten/bind.h>
#include <emscripten/emscripten.h>

#include <cstdint>
#include <unordered_map>

using emscripten::val;

// Microtasks and promise reactions call back into the module by a number, so no C++
// pointer ever reaches JavaScript.
EM_JS(void, tendril_js_queue_step, (std::uint32_t id),
      { queueMicrotask(function() { Module['tendril_step'](id); }); });

EM_JS(void, tendril_js_when_settled, (std::uint32_t id, emscripten::EM_VAL promise), {
    Promise.resolve(Emval.toValue(promise))
        .then(
            function(v) { Module['tendril_settle'](id, true, v); },
            function(e) { Module['tendril_settle'](id, false, e); });
});

namespace tendril {

namespace {

// Starts suspended so spawn_local can queue its first resume; with suspend_never at the end, the
// frame frees itself once drive returns.
struct detached {
    struct promise_type {
        detached get_return_object() { return {coro::coroutine_handle<promise_type>::from_promise(*this)}; }
        coro::suspend_always initial_suspend() noexcept { return {}; }
        coro::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() noexcept { __builtin_trap(); }
    };
    coro::coroutine_handle<promise_type> handle;
};

// The frame owns the task, so the task lives until it has finished.
detached drive(async<void> task) { co_await std::move(task); }

struct pending_promise {
    coro::coroutine_handle<> handle;
    std::optional<settled>* slot;
};

std::uint32_t g_next_id = 1;
std::unordered_map<std::uint32_t, coro::coroutine_handle<>> g_steps;
std::unordered_map<std::uint32_t, pending_promise> g_promises;

void step(std::uint32_t id) {
    auto it = g_steps.find(id);
    if (it == g_steps.end()) return;
    auto h = it->second;
    // Erased before resuming, since the resumed code may emplace into the map and invalidate `it`.
    g_steps.erase(it);
    h.resume();
}

void settle(std::uint32_t id, bool fulfilled, val value) {
    auto it = g_promises.find(id);
    if (it == g_promises.end()) return;
    auto pending = it->second;
    g_promises.erase(it);
    *pending.slot = settled{fulfilled, std::move(value)};
    pending.handle.resume();
}

}  // namespace

void queue_resume(coro::coroutine_handle<> h) {
    auto id = g_next_id++;
    g_steps.emplace(id, h);
    tendril_js_queue_step(id);
}

void spawn_local(async<void> task) { queue_resume(drive(std::move(task)).handle); }

void promise_awaiter::await_suspend(coro::coroutine_handle<> h) {
    auto id = g_next_id++;
    g_promises.emplace(id, pending_promise{h, &m_result});
    tendril_js_when_settled(id, m_promise.as_handle());
}

EMSCRIPTEN_BINDINGS(tendril_task) {
    emscripten::function("tendril_step", &step);
    emscripten::function("tendril_settle", &settle);
}

}  // namespace tendril
