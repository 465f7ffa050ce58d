#pragma once

// Looks at top-level windows of an X display the way a window manager would: by title,
// with their size and size hints, and asks one to close through WM_DELETE_WINDOW.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>
#include <string>

namespace vnk::test {

struct window_facts {
    int width = 0;
    int height = 0;
    bool viewable = false;
    // Min and max size hints equal to the size: the user cannot resize it.
    bool fixed_size = false;
};

class x11_probe {
public:
    explicit x11_probe(const std::string& display) : m_dpy(XOpenDisplay(display.c_str())) {}
    ~x11_probe() {
        if (m_dpy) XCloseDisplay(m_dpy);
    }
    x11_probe(const x11_probe&) = delete;
    x11_probe& operator=(const x11_probe&) = delete;

    bool ok() const { return m_dpy != nullptr; }

    std::optional<Window> find(const std::string& title) { return m_dpy ? search(DefaultRootWindow(m_dpy), title) : std::nullopt; }

    window_facts facts(Window w) {
        window_facts f;
        XWindowAttributes attrs;
        if (XGetWindowAttributes(m_dpy, w, &attrs)) {
            f.width = attrs.width;
            f.height = attrs.height;
            f.viewable = attrs.map_state == IsViewable;
        }
        XSizeHints hints;
        long supplied = 0;
        if (XGetWMNormalHints(m_dpy, w, &hints, &supplied)) {
            f.fixed_size = (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
                           hints.min_height == hints.max_height && hints.min_width == f.width &&
                           hints.min_height == f.height;
        }
        return f;
    }

    void request_close(Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(m_dpy, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(m_dpy, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_dpy, w, False, NoEventMask, &ev);
        XFlush(m_dpy);
    }

private:
    std::optional<Window> search(Window w, const std::string& title) {
        char* name = nullptr;
        if (XFetchName(m_dpy, w, &name) && name) {
            bool match = title == name;
            XFree(name);
            if (match) return w;
        }
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(m_dpy, w, &root, &parent, &children, &n)) return std::nullopt;
        std::optional<Window> found;
        for (unsigned i = 0; i < n && !found; ++i) found = search(children[i], title);
        if (children) XFree(children);
        return found;
    }

    Display* m_dpy;
};

}  // namespace vnk::test
