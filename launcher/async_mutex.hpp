#pragma once

// A mutex for coroutines: a task that finds it held is suspended and its thread goes on
// with other work; no thread ever blocks in `lock`. The mutex needs no executor of its own,
// so the state objects can exist before the runtime does. A waiter is resumed through its
// own executor, so the mutex must not outlive the runtime of a task still waiting on it.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace vnk {

class async_mutex {
public:
    // Holds the lock until destroyed; moving hands the lock over.
    class guard {
    public:
        guard() = default;
        explicit guard(async_mutex* owner) noexcept : m_owner(owner) {}
        guard(guard&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        guard& operator=(guard&& other) noexcept {
            if (this != &other) {
                release();
                m_owner = std::exchange(other.m_owner, nullptr);
            }
            return *this;
        }
        guard(const guard&) = delete;
        guard& operator=(const guard&) = delete;
        ~guard() { release(); }

        bool owns_lock() const noexcept { return m_owner != nullptr; }
        void release() noexcept {
            if (m_owner) std::exchange(m_owner, nullptr)->unlock();
        }

    private:
        async_mutex* m_owner = nullptr;
    };

    async_mutex() = default;
    async_mutex(const async_mutex&) = delete;
    async_mutex& operator=(const async_mutex&) = delete;

    asio::awaitable<guard> lock() {
        if (!try_take()) {
            co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
                [this](auto handler) { enqueue(std::move(handler)); }, asio::use_awaitable);
        }
        // Either taken above or handed over by the releasing holder.
        co_return guard(this);
    }

    // Takes the lock only when it is free at once.
    guard try_lock() { return try_take() ? guard(this) : guard(); }

private:
    struct waiter {
        virtual ~waiter() = default;
        virtual void resume() = 0;
    };

    template <class Handler>
    struct waiter_of final : waiter {
        explicit waiter_of(Handler h) : handler(std::move(h)) {}
        // Posted, never run inline, so a release never resumes a waiter on the releasing stack.
        void resume() override { asio::post(std::move(handler)); }
        Handler handler;
    };

    bool try_take() {
        std::lock_guard lock(m_state);
        if (m_locked) return false;
        m_locked = true;
        return true;
    }

    template <class Handler>
    void enqueue(Handler handler) {
        auto w = std::make_unique<waiter_of<Handler>>(std::move(handler));
        {
            std::lock_guard lock(m_state);
            if (m_locked) {
                m_waiters.push_back(std::move(w));
                return;
            }
            // Released between the first try and now.
            m_locked = true;
        }
        w->resume();
    }

    void unlock() noexcept {
        std::unique_ptr<waiter> next;
        {
            std::lock_guard lock(m_state);
            if (m_waiters.empty()) {
                m_locked = false;
                return;
            }
            // The lock passes straight to the next waiter, so it stays taken.
            next = std::move(m_waiters.front());
            m_waiters.pop_front();
        }
        next->resume();
    }

    std::mutex m_state;
    bool m_locked = false;
    std::deque<std::unique_ptr<waiter>> m_waiters;
};

}  // namespace vnk
