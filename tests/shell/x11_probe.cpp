#include "tests/shell/x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>

#include <mutex>

namespace vnk::test {
namespace {
Display* dpy(void* p) { return static_cast<Display*>(p); }

// GTK makes and drops windows while the probe walks the tree, so a window listed by one request
// can be gone by the next. Xlib's default handler ends the whole process on that error; ours lets
// the request fail instead and leaves every other error to the handler that was there before.
XErrorHandler g_previous = nullptr;

int ignore_vanished_windows(Display* d, XErrorEvent* e) {
    if (e->error_code == BadWindow || e->error_code == BadDrawable) return 0;
    if (e->error_code == BadMatch && e->request_code == X_GetWindowAttributes) return 0;
    return g_previous ? g_previous(d, e) : 0;
}

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { g_previous = XSetErrorHandler(ignore_vanished_windows); });
}
}  // namespace

x11_probe::x11_probe(const std::string& display) : m_dpy(nullptr) {
    install_error_handler();
    m_dpy = XOpenDisplay(display.c_str());
    // Each request's error then arrives with its own reply, before its answer is used.
    if (m_dpy) XSynchronize(dpy(m_dpy), True);
}
x11_probe::~x11_probe() {
    if (m_dpy) XCloseDisplay(dpy(m_dpy));
}

std::optional<x11_probe::window_id> x11_probe::find(const std::string& title) {
    if (!m_dpy) return std::nullopt;
    return search(DefaultRootWindow(dpy(m_dpy)), title);
}

window_facts x11_probe::facts(window_id w) {
    window_facts f;
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy(m_dpy), w, &attrs)) {
        f.width = attrs.width;
        f.height = attrs.height;
        f.viewable = attrs.map_state == IsViewable;
    }
    XSizeHints hints;
    long supplied = 0;
    if (XGetWMNormalHints(dpy(m_dpy), w, &hints, &supplied)) {
        f.fixed_size = (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
                       hints.min_height == hints.max_height && hints.min_width == f.width &&
                       hints.min_height == f.height;
    }
    return f;
}

void x11_probe::request_close(window_id w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy(m_dpy), "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy(m_dpy), "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy(m_dpy), w, False, NoEventMask, &ev);
    XSync(dpy(m_dpy), False);
}

std::optional<x11_probe::window_id> x11_probe::search(window_id w, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(dpy(m_dpy), w, &name) && name) {
        bool match = title == name;
        XFree(name);
        if (match) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy(m_dpy), w, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<window_id> found;
    for (unsigned i = 0; i < n && !found; ++i) found = search(children[i], title);
    if (children) XFree(children);
    return found;
}

}  // namespace vnk::test
