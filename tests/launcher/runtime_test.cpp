/*
 * Tests the launcher runtime's worker pool, its ways of starting coroutines (`block_on`, `spawn`,
 * `spawn_and_join`, `spawn_joinable`), the `async_mutex` and the shared `ConfState`/`ServerState`
 * handles. Each test builds its own `runtime` and drives a coroutine from the test thread through
 * `block_on`, which returns a truthy result holding the value or an error whose `text` is the
 * exception message. The helpers `nap`, `wait_for` and `wait_for_count` poll with short timer
 * waits, so a waiting task is suspended rather than parked on a worker. That matters because most
 * tests run with only two workers.
 */
#include "launcher/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "launcher/async_mutex.hpp"
#include "launcher/state.hpp"

namespace vnk {
namespace {

using namespace std::chrono_literals;

// Suspends the calling task for a moment without holding its thread.
asio::awaitable<void> nap(std::chrono::milliseconds d = 1ms) {
    // The timer is built on the coroutine's own executor, so the wait completes and resumes on the
    // runtime's pool.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits, suspended, until the flag is set or about ten seconds passed; returns the flag.
asio::awaitable<bool> wait_for(const std::atomic<bool>& flag) {
    // At most 10000 naps of 1ms, about ten seconds, so a flag that is never set makes the test
    // fail instead of hang.
    for (int i = 0; i < 10000 && !flag.load(); ++i) co_await nap();
    co_return flag.load();
}

// Same bounded polling as `wait_for`, but it succeeds once `count` reaches `wanted` or more, e.g.
// 10 finished tasks for `wanted` 10.
asio::awaitable<bool> wait_for_count(const std::atomic<int>& count, int wanted) {
    for (int i = 0; i < 10000 && count.load() < wanted; ++i) co_await nap();
    co_return count.load() >= wanted;
}

// A request for one thread still yields two workers, while four gives exactly four.
TEST(runtime_test, pool_has_at_least_two_threads) {
    runtime one(1);
    EXPECT_EQ(one.thread_count(), 2u);
    runtime four(4);
    EXPECT_EQ(four.thread_count(), 4u);
}

TEST(runtime_test, block_on_returns_the_value_or_the_exception_text) {
    runtime rt(2);
    auto value = rt.block_on([]() -> asio::awaitable<int> { co_return 42; }());
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 42);

    // The throw comes before `co_return`, so this is a coroutine that fails when run; `block_on`
    // reports the exception's message as the error text.
    auto thrown = rt.block_on([]() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        co_return 0;
    }());
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().text, "boom");

    // A void coroutine gives a success with no value, which still tests true.
    auto done = rt.block_on([]() -> asio::awaitable<void> { co_return; }());
    EXPECT_TRUE(done);
}

TEST(runtime_test, block_on_runs_the_block_on_a_worker) {
    runtime rt(2);
    const auto caller = std::this_thread::get_id();
    auto on_worker = rt.block_on([&]() -> asio::awaitable<bool> {
        // Both conditions must hold: the body ran on a thread other than the caller's, and the
        // runtime recognises that thread as its own worker.
        co_return std::this_thread::get_id() != caller&& rt.on_worker_thread();
    }());
    ASSERT_TRUE(on_worker);
    EXPECT_TRUE(*on_worker);
    // The test thread is not a worker, so the check is false outside the pool.
    EXPECT_FALSE(rt.on_worker_thread());
}

TEST(runtime_test, block_on_from_a_worker_is_refused_instead_of_waiting_on_itself) {
    runtime rt(2);
    auto outer = rt.block_on([&]() -> asio::awaitable<std::string> {
        // This call runs on a worker; the test expects an error here rather than a worker blocked
        // waiting on work that may need that same worker.
        auto inner = rt.block_on([]() -> asio::awaitable<int> { co_return 1; }());
        co_return inner ? std::string("ran") : inner.error().text;
    }());
    ASSERT_TRUE(outer);
    EXPECT_EQ(*outer, "block_on called from a worker thread");
}

TEST(runtime_test, spawn_and_join_tells_a_result_from_an_end_without_one) {
    runtime rt(2);
    struct outcome {
        std::optional<std::string> value;
        std::optional<std::string> thrown;
        bool void_ok = false;
        // Each field starts at the opposite of its expected result, so a join that never assigns
        // it makes the test fail.
        bool void_thrown = true;
    };
    auto got = rt.block_on([&]() -> asio::awaitable<outcome> {
        outcome o;
        // For a value task, `spawn_and_join` yields an optional: the value on return, `nullopt`
        // when the task threw. For a void task it yields a bool.
        o.value = co_await rt.spawn_and_join([]() -> asio::awaitable<std::string> {
            co_await nap();
            co_return "done";
        }());
        o.thrown = co_await rt.spawn_and_join([]() -> asio::awaitable<std::string> {
            co_await nap();
            throw std::runtime_error("lost");
        }());
        o.void_ok = co_await rt.spawn_and_join([]() -> asio::awaitable<void> { co_return; }());
        o.void_thrown = co_await rt.spawn_and_join([]() -> asio::awaitable<void> {
            throw std::logic_error("lost");
            co_return;
        }());
        co_return o;
    }());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, std::optional<std::string>("done"));
    EXPECT_EQ(got->thrown, std::nullopt);
    EXPECT_TRUE(got->void_ok);
    EXPECT_FALSE(got->void_thrown);
}

// `ended` is set before the optional throw, so the failing task and the succeeding one both mark
// that they reached the end.
asio::awaitable<void> finish_after(std::atomic<bool>& go, std::atomic<bool>& ended, bool throws) {
    co_await wait_for(go);
    ended = true;
    if (throws) throw std::runtime_error("task failed");
}

asio::awaitable<void> join_early(join_handle h, const std::atomic<bool>& ended, std::atomic<bool>& saw_end,
                                 std::atomic<bool>& done) {
    // `ended` is read after the join resumes, so `saw_end` is true only if the join waited until
    // the task had really finished.
    saw_end = co_await h.join() && ended.load();
    done = true;
}

// A waiter that starts before the task ends stays suspended until it has ended; a join
// tells a task that ran to its end from one that threw.
TEST(runtime_test, a_joinable_task_tells_its_end) {
    std::atomic<bool> go{false}, ok_ended{false}, bad_ended{false}, saw_end{false}, early_done{false};
    runtime rt(2);
    struct outcome {
        bool early_done_before_go = true;
        bool ok = false;
        bool bad = true;
        bool default_handle = true;
    };
    auto got = rt.block_on([&]() -> asio::awaitable<outcome> {
        outcome o;
        auto ok = rt.spawn_joinable(finish_after(go, ok_ended, false));
        auto bad = rt.spawn_joinable(finish_after(go, bad_ended, true));
        rt.spawn(join_early(ok, ok_ended, saw_end, early_done));
        // The pause lets `join_early` start and suspend on its join while both tasks are still
        // waiting for `go`.
        co_await nap(5ms);
        o.early_done_before_go = early_done.load();
        go = true;
        o.ok = co_await ok.join();
        o.bad = co_await bad.join();
        co_await wait_for(early_done);
        // A default-constructed handle names no task and joins as false.
        o.default_handle = co_await join_handle{}.join();
        co_return o;
    }());
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->early_done_before_go);
    EXPECT_TRUE(got->ok);
    EXPECT_FALSE(got->bad);
    EXPECT_TRUE(saw_end.load());
    EXPECT_FALSE(got->default_handle);
}

TEST(runtime_test, a_throwing_detached_task_leaves_the_pool_working) {
    std::atomic<int> finished{0};
    runtime rt(2);
    // Named, so the captures outlive the detached tasks.
    auto stray = []() -> asio::awaitable<void> {
        co_await nap();
        throw std::runtime_error("stray");
    };
    auto counted = [&]() -> asio::awaitable<void> {
        co_await nap();
        ++finished;
    };
    // Ten throwing tasks are interleaved with ten counting ones. All ten counts must arrive, which
    // shows the thrown exceptions took no workers out of the pool.
    for (int i = 0; i < 10; ++i) {
        rt.spawn(stray());
        rt.spawn(counted());
    }
    auto all = rt.block_on(wait_for_count(finished, 10));
    ASSERT_TRUE(all);
    EXPECT_TRUE(*all);
}

// Two workers, a holder that waits while a hundred tasks queue on the mutex, and one task
// that takes no lock and must run meanwhile: were a waiting task to block its thread, both
// workers would sit in `lock` and that task, and so the holder, would never go on.
TEST(async_mutex_test, contending_tasks_are_suspended_and_excluded) {
    async_mutex mutex;
    constexpr int tasks = 100;
    int total = 0;  // guarded by the mutex alone
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::atomic<int> finished{0};
    std::atomic<bool> free_task_ran{false};

    auto contender = [&]() -> asio::awaitable<void> {
        auto g = co_await mutex.lock();
        const int now = ++inside;
        int seen = most_inside.load();
        // Compare-and-swap loop that raises `most_inside` to `now` only if it is larger, retrying
        // when another thread changed it in between.
        while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
        }
        // Read, give the thread away, write back: lost updates show any overlap.
        const int before = total;
        // Posting to the executor gives the thread away while the lock is held. Without exclusion,
        // another contender would read the same `total`, and an update would be lost.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        total = before + 1;
        --inside;
        ++finished;
    };

    // Declared last: it stops before anything its tasks touch goes away.
    runtime rt(2);

    auto free_task = [&]() -> asio::awaitable<void> {
        free_task_ran = true;
        co_return;
    };

    auto result = rt.block_on([&]() -> asio::awaitable<bool> {
        // The holder takes the lock before any contender exists, so all hundred contenders queue
        // behind it.
        auto held = co_await mutex.lock();
        for (int i = 0; i < tasks; ++i) rt.spawn(contender());
        rt.spawn(free_task());
        const bool ran_while_held = co_await wait_for(free_task_ran);
        // Nothing may finish while the holder still owns the lock.
        EXPECT_EQ(finished.load(), 0) << "a contender got in while the lock was held";
        held.release();
        EXPECT_TRUE(co_await wait_for_count(finished, tasks));
        co_return ran_while_held;
    }());

    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << "a task without a lock could not run while others waited";
    EXPECT_EQ(total, tasks);
    // A peak of one task inside the lock shows the contenders were never inside it at the same
    // time.
    EXPECT_EQ(most_inside.load(), 1);
}

TEST(async_mutex_test, the_guard_releases_on_every_path) {
    async_mutex mutex;
    runtime rt(2);
    auto result = rt.block_on([&]() -> asio::awaitable<bool> {
        auto failing = [&]() -> asio::awaitable<void> {
            auto g = co_await mutex.lock();
            throw std::runtime_error("holder failed");
        };
        // The holder throws while holding its guard. `spawn_and_join` reports false, and the lock
        // taken next can only succeed if unwinding released it.
        const bool ended = co_await rt.spawn_and_join(failing());
        EXPECT_FALSE(ended);
        {
            auto g = co_await mutex.lock();
            // `try_lock` returns a guard that does not own the lock while another guard holds it.
            EXPECT_FALSE(mutex.try_lock().owns_lock());
            // Moving the guard transfers ownership, so only `moved` releases the lock when the
            // block ends.
            auto moved = std::move(g);
            EXPECT_FALSE(g.owns_lock());
            EXPECT_TRUE(moved.owns_lock());
        }
        // Once the block has ended the lock is free again, which `try_lock` confirms.
        co_return mutex.try_lock().owns_lock();
    }());
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
}

TEST(state_test, created_empty_and_copies_share_one_value) {
    runtime rt(2);
    ConfState conf;
    ServerState server;
    ConfState conf_copy = conf;
    ServerState server_copy = server;
    // A copy refers to the same underlying value as its source, as `same_as` reports.
    EXPECT_TRUE(conf_copy.same_as(conf));

    auto result = rt.block_on([&]() -> asio::awaitable<void> {
        {
            auto c = co_await conf.lock();
            // A new `ConfState` holds a default `Conf`, and a new `ServerState` holds an empty
            // optional.
            EXPECT_EQ(*c, Conf{});
            c->url = "https://example.test/launcher";
            auto s = co_await server.lock();
            EXPECT_FALSE(s->has_value());
            *s = PlatformInfo{};
            (*s)->patch.version = "7";
        }
        // Locking through the copies sees the writes made through the originals, because both
        // handles share one value.
        auto both = co_await lock_both(conf_copy, server_copy);
        EXPECT_EQ(both.conf->url, "https://example.test/launcher");
        EXPECT_EQ(both.server->value_or(PlatformInfo{}).patch.version, "7");
    }());
    EXPECT_TRUE(result);
}

TEST(state_test, a_guard_keeps_the_value_alive_after_the_last_handle_goes) {
    runtime rt(2);
    auto result = rt.block_on([]() -> asio::awaitable<std::string> {
        // The handle sits in an optional so that it can be destroyed while the guard taken from it
        // is still alive.
        std::optional<ConfState> conf(std::in_place);
        auto g = co_await conf->lock();
        conf.reset();
        g->name = "still here";
        co_return g->name;
    }());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "still here");
}

asio::awaitable<void> take_both(ConfState conf, ServerState server, int rounds, std::atomic<int>& finished) {
    for (int i = 0; i < rounds; ++i) {
        // Each round holds both locks and yields at `nap(0ms)` while holding them, so the other
        // two tasks are forced to wait on one of the locks.
        auto both = co_await lock_both(conf, server);
        both.conf->release_version = std::to_string(i);
        co_await nap(0ms);
        if (!both.server->has_value()) *both.server = PlatformInfo{};
    }
    ++finished;
}

asio::awaitable<void> take_conf(ConfState conf, int rounds, std::atomic<int>& finished) {
    for (int i = 0; i < rounds; ++i) {
        auto c = co_await conf.lock();
        c->patch_version = std::to_string(i);
        co_await nap(0ms);
    }
    ++finished;
}

asio::awaitable<void> take_server(ServerState server, int rounds, std::atomic<int>& finished) {
    for (int i = 0; i < rounds; ++i) {
        auto s = co_await server.lock();
        co_await nap(0ms);
        s->reset();
    }
    ++finished;
}

// The both-locks helper against a task that takes only ConfState, and one that takes only
// ServerState, all looping at once: each must finish.
TEST(state_test, lock_both_never_deadlocks_against_single_lock_takers) {
    std::atomic<int> finished{0};
    ConfState conf;
    ServerState server;
    runtime rt(2);
    constexpr int rounds = 200;
    // Three tasks loop 200 rounds each over the same two values. `wait_for_count` expects all
    // three finish counts within its time bound.
    rt.spawn(take_both(conf, server, rounds, finished));
    rt.spawn(take_conf(conf, rounds, finished));
    rt.spawn(take_server(server, rounds, finished));

    auto all = rt.block_on(wait_for_count(finished, 3));
    ASSERT_TRUE(all);
    EXPECT_TRUE(*all);
}

}  // namespace
}  // namespace vnk
