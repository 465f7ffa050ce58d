#pragma once

// The asynchronous runtime every task of the back end runs on: a pool of worker threads
// driving C++20 coroutines on standalone Asio. Workers also carry blocking file work, so
// the pool always has at least two threads.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "launcher/async_mutex.hpp"
#include "model/result.hpp"

namespace vnk {

namespace detail {
// Prints a task's stray exception; a detached task must never take the process down.
void report_stray_exception(std::exception_ptr e) noexcept;
std::string exception_text(std::exception_ptr e);
}  // namespace detail

// Tells when a task started with `runtime::spawn_joinable` has ended.
class join_handle {
public:
    join_handle() = default;

    // Waits, suspended, until the task has ended: true when it ran to its end, false when it
    // threw or was abandoned. Any number of tasks may wait; a default handle gives false.
    asio::awaitable<bool> join() const {
        auto keep = m_shared;
        if (!keep) co_return false;
        { auto ended = co_await keep->running.lock(); }
        co_return keep->finished.load();
    }

private:
    friend class runtime;
    // The task holds `running` from its start to its end; its frame going away, however
    // it goes, releases it.
    struct shared {
        async_mutex running;
        std::atomic<bool> finished{false};
    };
    struct marker {
        std::shared_ptr<shared> state;
        async_mutex::guard held;  // released before `state` may go
    };
    std::shared_ptr<shared> m_shared;
};

class runtime {
public:
    // Zero picks the machine's concurrency; fewer than two is raised to two.
    explicit runtime(std::size_t threads = 0);
    ~runtime();

    runtime(const runtime&) = delete;
    runtime& operator=(const runtime&) = delete;

    asio::any_io_executor executor() { return m_pool.get_executor(); }
    std::size_t thread_count() const noexcept { return m_threads; }

    // True on one of this runtime's worker threads.
    bool on_worker_thread() noexcept;

    // Starts a detached task. An exception that escapes it is printed and dropped.
    // A lambda coroutine keeps its captures in the lambda, not in the frame: a temporary
    // lambda dies before the task runs, so pass what the task needs as parameters.
    void spawn(asio::awaitable<void> task) {
        asio::co_spawn(m_pool, std::move(task), [](std::exception_ptr e) {
            if (e) detail::report_stray_exception(e);
        });
    }

    // Starts a detached task whose end can be awaited through the handle.
    join_handle spawn_joinable(asio::awaitable<void> task) {
        join_handle handle;
        handle.m_shared = std::make_shared<join_handle::shared>();
        join_handle::marker mark{handle.m_shared, handle.m_shared->running.try_lock()};
        spawn(run_marked(std::move(task), std::move(mark)));
        return handle;
    }

    // Starts a task of its own and waits for its end. Nothing (or false for a task without
    // a value) means the task ended without a result: it threw or was abandoned.
    template <class T>
    asio::awaitable<std::optional<T>> spawn_and_join(asio::awaitable<T> task) {
        auto [e, value] = co_await asio::co_spawn(m_pool, std::move(task),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
        if (e) co_return std::nullopt;
        co_return std::optional<T>(std::move(value));
    }

    asio::awaitable<bool> spawn_and_join(asio::awaitable<void> task) {
        auto [e] = co_await asio::co_spawn(m_pool, std::move(task),
                                           asio::experimental::as_tuple(asio::use_awaitable));
        co_return !e;
    }

    // Runs a block to completion from a thread outside the pool (the main thread), which
    // waits while the workers carry the block and whatever it starts. An exception of the
    // block becomes the error; a call from a worker is refused, since it would wait on itself.
    template <class T>
    result<T> block_on(asio::awaitable<T> task) {
        if (on_worker_thread()) return make_error("block_on called from a worker thread");
        auto future = asio::co_spawn(m_pool, std::move(task), asio::use_future);
        try {
            if constexpr (std::is_void_v<T>) {
                future.get();
                return {};
            } else {
                return future.get();
            }
        } catch (...) {
            return make_error(detail::exception_text(std::current_exception()));
        }
    }

private:
    static asio::awaitable<void> run_marked(asio::awaitable<void> task, join_handle::marker mark) {
        co_await std::move(task);
        mark.state->finished = true;
    }

    std::size_t m_threads;
    asio::thread_pool m_pool;
};

}  // namespace vnk
