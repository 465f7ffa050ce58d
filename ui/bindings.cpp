/*
 * Connects the UI to the native side through two page functions: vnk_invoke for commands and
 * vnk_listen for events. invoke awaits a command's promise, and get_data turns its reply into JSON
 * and then a Data. Each listen_on_* starts listen_and_write, which subscribes a callback that
 * pushes every event into an event_queue. It then loops forever, taking events in arrival order
 * and writing each well-typed payload to one signal.
 */
#include "ui/bindings.hpp"

#include <cmath>
#include <deque>
#include <memory>
#include <utility>

#include "ui/toolkit/callback.hpp"
#include "ui/toolkit/dom.hpp"

using emscripten::val;

namespace vnk::ui {

namespace {

// Events wait here between the page callback and the listener's loop: no limit, no loss.
class event_queue {
public:
    // std::exchange clears the waiter slot before queue_resume gets the handle, so a waiting loop
    // is resumed at most once per wait.
    void push(val event) {
        m_events.push_back(std::move(event));
        if (m_waiter) tendril::queue_resume(std::exchange(m_waiter, {}));
    }

    // The queue has a single waiter slot, so each queue serves one loop. With events pending the
    // awaiter does not suspend; otherwise it parks the handle for push to resume. Either way,
    // await_resume takes the oldest event.
    auto next() {
        struct awaiter {
            event_queue& queue;
            bool await_ready() const noexcept { return !queue.m_events.empty(); }
            void await_suspend(tendril::coro::coroutine_handle<> h) { queue.m_waiter = h; }
            val await_resume() {
                val event = std::move(queue.m_events.front());
                queue.m_events.pop_front();
                return event;
            }
        };
        return awaiter{*this};
    }

private:
    std::deque<val> m_events;
    tendril::coro::coroutine_handle<> m_waiter;
};

// typeof gives "object" for null too, hence the null check. Arrays also pass, which is why to_json
// tests isArray first.
bool is_object(const val& v) { return !v.isNull() && v.typeOf().as<std::string>() == "object"; }

std::optional<std::string> read_text(const val& v) {
    if (!v.isString()) return std::nullopt;
    return v.as<std::string>();
}

// Accepts only whole numbers in 0..4294967295; the negated range test also rejects NaN. Example:
// 42 gives 42, while 42.5, -1 and 4294967296 give nothing.
std::optional<std::uint32_t> read_u32(const val& v) {
    if (!v.isNumber()) return std::nullopt;
    double d = v.as<double>();
    if (!(d >= 0 && d <= 4294967295.0) || std::floor(d) != d) return std::nullopt;
    return static_cast<std::uint32_t>(d);
}

std::optional<bool> read_bool(const val& v) {
    if (v.isTrue()) return true;
    if (v.isFalse()) return false;
    return std::nullopt;
}

// The queue is shared because both the page callback and this coroutine hold it. A rejected
// subscription ends the task. Otherwise, events that are not objects, or whose payload read gives
// nothing, are skipped and the signal keeps its value.
template <class T>
tendril::async<void> listen_and_write(std::string event, tendril::write_signal<T> set,
                                      std::optional<T> (*read)(const val&)) {
    auto queue = std::make_shared<event_queue>();
    // The subscription lives as long as the page, so its callback is never dropped.
    auto cb = tendril::make_callback([queue](val e) { queue->push(std::move(e)); });
    auto subscribed = co_await tendril::await_promise(val::module_property("vnk_listen")(event, cb.function));
    if (!subscribed.fulfilled) co_return;
    for (;;) {
        val e = co_await queue->next();
        if (!is_object(e)) continue;
        if (auto value = read(e["payload"])) set.set(std::move(*value));
    }
}

}  // namespace

// The reply is returned as is, or undefined if the promise was rejected.
tendril::async<val> invoke(std::string cmd, val args) {
    auto reply = co_await tendril::await_promise(val::module_property("vnk_invoke")(cmd, args));
    co_return reply.fulfilled ? reply.value : val::undefined();
}

// Integral numbers within ±(2^53−1) become JSON integers, signed only when negative: 3 gives
// unsigned 3 and -2 gives signed -2, while 1.5 and 1e300 stay doubles. Objects use Object.keys,
// their own enumerable string keys, with each value converted recursively.
json to_json(const val& value) {
    if (value.isNull() || value.isUndefined()) return nullptr;
    if (value.isTrue()) return true;
    if (value.isFalse()) return false;
    if (value.isString()) return value.as<std::string>();
    if (value.isNumber()) {
        double d = value.as<double>();
        if (std::floor(d) == d && std::fabs(d) <= 9007199254740991.0) {
            return d < 0 ? json(static_cast<std::int64_t>(d)) : json(static_cast<std::uint64_t>(d));
        }
        return d;
    }
    if (value.isArray()) {
        json out = json::array();
        auto length = value["length"].as<unsigned>();
        for (unsigned i = 0; i < length; ++i) out.push_back(to_json(value[i]));
        return out;
    }
    if (is_object(value)) {
        json out = json::object();
        val keys = val::global("Object").call<val>("keys", value);
        auto length = keys["length"].as<unsigned>();
        for (unsigned i = 0; i < length; ++i) {
            auto key = keys[i].as<std::string>();
            out[key] = to_json(value[key]);
        }
        return out;
    }
    return nullptr;
}

// A reply that parse_data rejects, including undefined from a rejected call (which becomes null),
// is logged and yields nothing.
tendril::async<std::optional<Data>> get_data() {
    val reply = co_await invoke("leptos_data");
    auto data = parse_data(to_json(reply));
    if (!data) {
        tendril::console_log("Error getting client version " + dump_reader_error(data.error()));
        co_return std::nullopt;
    }
    tendril::console_log(std::string(tendril::name) +
                         "   Local data: " + dump_data(*data, dump_style::multi_line) + "... \n");
    co_return std::move(*data);
}

// The five listeners differ only in event name and payload reader.
tendril::async<void> listen_on_retry_event(tendril::write_signal<std::string> set_retry_message) {
    return listen_and_write("retry", std::move(set_retry_message), &read_text);
}

tendril::async<void> listen_on_prog_event(tendril::write_signal<std::uint32_t> set_progress) {
    return listen_and_write("prog", std::move(set_progress), &read_u32);
}

tendril::async<void> listen_on_status_change(tendril::write_signal<std::string> set_button_text) {
    return listen_and_write("get_button", std::move(set_button_text), &read_text);
}

tendril::async<void> listen_on_prog_text(tendril::write_signal<std::string> set_progress_text) {
    return listen_and_write("get_prog_text", std::move(set_progress_text), &read_text);
}

tendril::async<void> listen_on_download_event(tendril::write_signal<bool> set_downloading) {
    return listen_and_write("get_download", std::move(set_downloading), &read_bool);
}

}  // namespace vnk::ui
