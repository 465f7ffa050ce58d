#pragma once

// Coroutine tasks on the page's thread, resumed by JavaScript promises and microtasks.
// emscripten 3.1.6 ships only the experimental coroutine header.

#include <emscripten/val.h>

#include <experimental/coroutine>
#include <optional>
#include <utility>

namespace tendril {

namespace coro = std::experimental;

// Resumes `h` from a microtask.
void queue_resume(coro::coroutine_handle<> h);

// A lazily started coroutine yielding T; awaiting it starts it and resumes the awaiter
// when it returns.
template <class T>
class async;

namespace detail {

// The awaiter goes on from a microtask rather than by a direct transfer: wasm without
// the tail-call feature has no symmetric transfer, and a nested resume would run the
// awaiter inside the finished coroutine's frame.
struct final_awaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(coro::coroutine_handle<P> h) noexcept {
        if (auto next = h.promise().continuation) queue_resume(next);
    }
    void await_resume() const noexcept {}
};

struct promise_base {
    coro::coroutine_handle<> continuation;
    coro::suspend_always initial_suspend() noexcept { return {}; }
    final_awaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { __builtin_trap(); }
};

template <class T>
struct async_promise : promise_base {
    std::optional<T> value;
    async<T> get_return_object();
    void return_value(T v) { value = std::move(v); }
    T take() { return std::move(*value); }
};

template <>
struct async_promise<void> : promise_base {
    async<void> get_return_object();
    void return_void() {}
    void take() {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] async {
public:
    using promise_type = detail::async_promise<T>;

    async(async&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
    async& operator=(async&&) = delete;
    ~async() {
        if (m_handle) m_handle.destroy();
    }

    bool await_ready() const noexcept { return false; }
    void await_suspend(coro::coroutine_handle<> awaiter) {
        m_handle.promise().continuation = awaiter;
        m_handle.resume();
    }
    T await_resume() { return m_handle.promise().take(); }

private:
    friend promise_type;
    explicit async(coro::coroutine_handle<promise_type> h) : m_handle(h) {}
    coro::coroutine_handle<promise_type> m_handle;
};

template <class T>
async<T> detail::async_promise<T>::get_return_object() {
    return async<T>(coro::coroutine_handle<async_promise>::from_promise(*this));
}

inline async<void> detail::async_promise<void>::get_return_object() {
    return async<void>(coro::coroutine_handle<async_promise>::from_promise(*this));
}

// Queues `task` on the page's thread; it first runs from a microtask, after the current
// step (for example `main`) has returned. Tasks queued together start in queue order.
void spawn_local(async<void> task);

// How a JavaScript promise settled.
struct settled {
    bool fulfilled;
    emscripten::val value;  // the value, or the rejection reason
};

// Awaits a JavaScript promise (or any value, taken as already resolved).
class promise_awaiter {
public:
    explicit promise_awaiter(emscripten::val promise) : m_promise(std::move(promise)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(coro::coroutine_handle<> h);
    settled await_resume() { return std::move(*m_result); }

private:
    emscripten::val m_promise;
    std::optional<settled> m_result;
};

inline promise_awaiter await_promise(emscripten::val promise) { return promise_awaiter(std::move(promise)); }

}  // namespace tendril
