#pragma once

// Looks at top-level windows of an X display the way a window manager would: by title,
// with their size and size hints, and asks one to close through WM_DELETE_WINDOW.
// Xlib's macros stay in the source file.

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
    using window_id = unsigned long;

    explicit x11_probe(const std::string& display);
    ~x11_probe();
    x11_probe(const x11_probe&) = delete;
    x11_probe& operator=(const x11_probe&) = delete;

    bool ok() const { return m_dpy != nullptr; }
    std::optional<window_id> find(const std::string& title);
    window_facts facts(window_id w);
    void request_close(window_id w);

private:
    std::optional<window_id> search(window_id w, const std::string& title);
    void* m_dpy;
};

}  // namespace vnk::test
