/*
 * Keeps the current observer and owner in two globals that observer_guard sets and restores. A
 * signal read calls track, which records the running effect with its run id. A write calls notify,
 * which re-runs each recorded effect whose run id still matches. Re-running an effect first
 * disposes what its last run created, then bumps its run id, so subscriptions from that run go
 * stale.
 */
#include "ui/toolkit/reactive.hpp"

namespace tendril {

namespace {
effect_node* g_observer = nullptr;
owner_node* g_owner = nullptr;
}  // namespace

namespace detail {

effect_node* current_observer() { return g_observer; }
// Outside any guard, new effects and cleanups go to the root owner.
owner_node* current_owner() { return g_owner ? g_owner : &root_owner(); }

void subscribers::track() {
    if (g_observer == nullptr) return;
    // Entries of earlier runs pile up when other signals re-run the effect; drop them now and then.
    if (m_list.size() >= 32) {
        std::erase_if(m_list, [](const subscription& sub) {
            auto effect = sub.effect.lock();
            return !effect || effect->disposed() || effect->run_id() != sub.run_id;
        });
    }
    m_list.push_back({g_observer->weak_from_this(), g_observer->run_id()});
}

void subscribers::notify() {
    // Running an effect may subscribe it again, so work on a detached list.
    std::vector<subscription> list;
    // Effects that read this signal again re-subscribe into the now empty m_list, not into the
    // list being walked.
    list.swap(m_list);
    for (const auto& sub : list) {
        auto effect = sub.effect.lock();
        if (!effect || effect->disposed() || effect->run_id() != sub.run_id) continue;
        effect->run();
    }
}

}  // namespace detail

owner_node::~owner_node() { dispose_children(); }

void owner_node::adopt(std::shared_ptr<effect_node> child) { m_children.push_back(std::move(child)); }

void owner_node::on_cleanup(std::function<void()> step) { m_cleanups.push_back(std::move(step)); }

void owner_node::dispose_children() {
    // The lists are moved out first, so disposals or cleanups that add new children or steps do
    // not disturb the loop. Children are disposed before cleanups run.
    auto children = std::move(m_children);
    m_children.clear();
    for (auto& child : children) child->dispose();
    auto cleanups = std::move(m_cleanups);
    m_cleanups.clear();
    for (auto& step : cleanups) step();
}

void effect_node::run() {
    if (m_disposed) return;
    dispose_children();
    // Bumping the run id makes every subscription from earlier runs stale.
    ++m_run_id;
    // keep holds the node alive if writes made by the body lead its owner to drop it mid-run.
    auto keep = shared_from_this();
    observer_guard guard(this, this);
    m_body();
}

void effect_node::dispose() {
    // Once disposed, run does nothing and notify skips its subscriptions.
    m_disposed = true;
    dispose_children();
}

observer_guard::observer_guard(effect_node* observer, owner_node* owner)
    : m_saved_observer(g_observer), m_saved_owner(g_owner) {
    g_observer = observer;
    g_owner = owner;
}

observer_guard::~observer_guard() {
    g_observer = m_saved_observer;
    g_owner = m_saved_owner;
}

void create_effect(std::function<void()> body) {
    auto effect = std::make_shared<effect_node>(std::move(body));
    detail::current_owner()->adopt(effect);
    effect->run();
}

void on_cleanup(std::function<void()> step) { detail::current_owner()->on_cleanup(std::move(step)); }

owner_node& root_owner() {
    static owner_node root;
    return root;
}

}  // namespace tendril
