// The UI module's entry: mounts the launcher's view into the page's body.

#include "ui/app.hpp"
#include "ui/toolkit/dom.hpp"

int main() {
    tendril::mount_to_body(&vnk::ui::App);
    return 0;
}
