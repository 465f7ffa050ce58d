#pragma once

// The two shared state objects: a value behind an asynchronous mutex, shared by reference
// count. Copies of a handle share the one mutex and its value. A task that needs both takes
// them through `lock_both`, which fixes the one lock order.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "launcher/async_mutex.hpp"
#include "model/model.hpp"

namespace vnk {

template <class T>
class shared_state {
    struct impl;

public:
    // Access to the value while the lock is held; the lock ends with the guard.
    class guard {
    public:
        guard(std::shared_ptr<impl> keep, async_mutex::guard lock) noexcept
            : m_keep(std::move(keep)), m_lock(std::move(lock)) {}
        T& operator*() const noexcept { return m_keep->value; }
        T* operator->() const noexcept { return &m_keep->value; }

    private:
        // The lock is released before the last reference to the value may go.
        std::shared_ptr<impl> m_keep;
        async_mutex::guard m_lock;
    };

    shared_state() : m_impl(std::make_shared<impl>()) {}
    explicit shared_state(T initial) : m_impl(std::make_shared<impl>(std::move(initial))) {}

    asio::awaitable<guard> lock() const {
        // The shared part stays alive across the wait, even if this handle goes away meanwhile.
        auto keep = m_impl;
        auto lock = co_await keep->mutex.lock();
        co_return guard(std::move(keep), std::move(lock));
    }

    // Two handles are the same object when they share the one mutex.
    bool same_as(const shared_state& other) const noexcept { return m_impl == other.m_impl; }

private:
    struct impl {
        impl() = default;
        explicit impl(T v) : value(std::move(v)) {}
        async_mutex mutex;
        T value{};
    };
    std::shared_ptr<impl> m_impl;
};

// The local configuration; created with seven empty texts.
class ConfState : public shared_state<Conf> {};

// The versions of the update server's last good answer; created with none.
class ServerState : public shared_state<std::optional<PlatformInfo>> {};

// Both locks, taken ConfState first. The handles are taken by value so they outlive the wait. Members are
// destroyed in reverse order, so ServerState is released first.
struct both_guards {
    ConfState::guard conf;
    ServerState::guard server;
};

inline asio::awaitable<both_guards> lock_both(ConfState conf, ServerState server) {
    auto conf_guard = co_await conf.lock();
    auto server_guard = co_await server.lock();
    co_return both_guards{std::move(conf_guard), std::move(server_guard)};
}

}  // namespace vnk
