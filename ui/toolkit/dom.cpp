/*
 * Builds DOM nodes through emscripten::val and ties them to the reactive core. Fixed attributes
 * and text are written once. Bound ones and dyn children become effects under the current owner,
 * so they run at once and again whenever a signal they read is written. on_click registers a
 * callback and queues its removal among the owner's cleanups. mount_to_body runs the root
 * component under the root owner with no observer.
 */
#include "ui/toolkit/dom.hpp"

#include <memory>
#include <utility>

#include "ui/toolkit/callback.hpp"

using emscripten::val;

namespace tendril {

namespace {

val document() { return val::global("document"); }

}  // namespace

element::element(const char* tag) : m_node(document().call<val>("createElement", val(tag))) {}

element& element::attr(const char* name, const std::string& value) {
    m_node.call<void>("setAttribute", val(name), value);
    return *this;
}

// The effect runs at once, so the attribute is already set or removed when attr returns.
element& element::attr(const char* name, std::function<std::optional<std::string>()> value) {
    create_effect([node = m_node, name = std::string(name), value = std::move(value)] {
        if (auto text = value()) {
            node.call<void>("setAttribute", name, *text);
        } else {
            node.call<void>("removeAttribute", name);
        }
    });
    return *this;
}

element& element::text(const std::string& value) {
    m_node.call<void>("appendChild", document().call<val>("createTextNode", value));
    return *this;
}

element& element::text(std::function<std::string()> value) {
    // An empty text node is appended first so the bound text keeps its place among siblings; the
    // effect then only rewrites its data.
    auto node = document().call<val>("createTextNode", std::string());
    m_node.call<void>("appendChild", node);
    create_effect([node, value = std::move(value)]() mutable { node.set("data", value()); });
    return *this;
}

element& element::child(const element& node) {
    m_node.call<void>("appendChild", node.node());
    return *this;
}

element& element::dyn(std::function<element()> build) {
    // shown holds the node last inserted. The first run appends it, and each later run swaps it
    // for the fresh build with replaceWith, so the child keeps its position; a rebuilt action
    // button, for example, replaces the old one in place.
    auto shown = std::make_shared<std::optional<val>>();
    create_effect([parent = m_node, shown, build = std::move(build)] {
        val fresh = build().node();
        if (*shown) {
            (*shown)->call<void>("replaceWith", fresh);
        } else {
            parent.call<void>("appendChild", fresh);
        }
        *shown = std::move(fresh);
    });
    return *this;
}

element& element::on_click(std::function<void(val)> handler) {
    auto cb = make_callback(std::move(handler));
    // When the owning effect re-runs or is disposed, the handler is dropped, so a rebuilt button's
    // old listener does nothing.
    on_cleanup([id = cb.id] { drop_callback(id); });
    m_node.call<void>("addEventListener", val("click"), cb.function);
    return *this;
}

void mount_to_body(const std::function<element(scope&)>& component) {
    auto& root = root_owner();
    // With no observer, signals read while building the root subscribe nothing, and effects
    // created here belong to the root owner.
    observer_guard guard(nullptr, &root);
    element view = component(root);
    document()["body"].call<void>("appendChild", view.node());
}

void console_log(std::string_view line) { val::global("console").call<void>("log", std::string(line)); }

}  // namespace tendril
