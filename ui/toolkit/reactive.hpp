#pragma once

// Signals, effects and ownership: the reactive core of tendril, the UI's small toolkit.
// Everything runs on the page's single thread, so nothing here locks.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tendril {

// The toolkit's name; the UI prints it at the head of some console lines.
inline constexpr const char* name = "tendril";

class effect_node;

// An owner keeps what was created inside it (child effects, clean-up steps) alive,
// and drops all of it when it is disposed or runs again.
class owner_node {
public:
    virtual ~owner_node();
    void adopt(std::shared_ptr<effect_node> child);
    void on_cleanup(std::function<void()> step);
    void dispose_children();

private:
    std::vector<std::shared_ptr<effect_node>> m_children;
    std::vector<std::function<void()>> m_cleanups;
};

// The reactive scope a component receives: the owner of its signals and resources.
using scope = owner_node;

// A function re-run whenever a signal that it read during its last run is written.
class effect_node : public owner_node, public std::enable_shared_from_this<effect_node> {
public:
    explicit effect_node(std::function<void()> body) : m_body(std::move(body)) {}
    void run();
    void dispose();
    bool disposed() const { return m_disposed; }
    unsigned run_id() const { return m_run_id; }

private:
    std::function<void()> m_body;
    unsigned m_run_id = 0;
    bool m_disposed = false;
};

namespace detail {

// Who is reading right now; signals subscribe it.
effect_node* current_observer();
owner_node* current_owner();

struct subscription {
    std::weak_ptr<effect_node> effect;
    unsigned run_id;
};

// Subscribers of one signal. Entries of an effect's earlier runs go stale and are
// skipped, so an effect is never run twice for one write.
class subscribers {
public:
    void track();
    void notify();

private:
    std::vector<subscription> m_list;
};

template <class T>
struct signal_state {
    T value;
    subscribers subs;
};

}  // namespace detail

// Runs `body` now, inside the current owner, and again after every write of what it read.
void create_effect(std::function<void()> body);

void on_cleanup(std::function<void()> step);

template <class T>
class read_signal {
public:
    explicit read_signal(std::shared_ptr<detail::signal_state<T>> state) : m_state(std::move(state)) {}
    // Reads the value and subscribes the running effect.
    const T& get() const {
        m_state->subs.track();
        return m_state->value;
    }

private:
    std::shared_ptr<detail::signal_state<T>> m_state;
};

template <class T>
class write_signal {
public:
    explicit write_signal(std::shared_ptr<detail::signal_state<T>> state) : m_state(std::move(state)) {}
    // Every write re-runs the readers, also when the value is unchanged.
    void set(T value) const {
        m_state->value = std::move(value);
        m_state->subs.notify();
    }

private:
    std::shared_ptr<detail::signal_state<T>> m_state;
};

template <class T>
std::pair<read_signal<T>, write_signal<T>> create_signal(scope&, T initial) {
    auto state = std::make_shared<detail::signal_state<T>>(detail::signal_state<T>{std::move(initial), {}});
    return {read_signal<T>(state), write_signal<T>(state)};
}

class observer_guard {
public:
    explicit observer_guard(effect_node* observer, owner_node* owner);
    ~observer_guard();
    observer_guard(const observer_guard&) = delete;
    observer_guard& operator=(const observer_guard&) = delete;

private:
    effect_node* m_saved_observer;
    owner_node* m_saved_owner;
};


// The owner of the page's view and everything built outside an effect; it lives as long as the page.
owner_node& root_owner();

}  // namespace tendril
