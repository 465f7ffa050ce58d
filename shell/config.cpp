#include "shell/config.hpp"

#include <cmath>

#include "launcher/version.hpp"

namespace vnk {

shell::icon window_icon() {
    // The product mark drawn at 32 px: a gold keep-shaped "V" on a dark round badge.
    constexpr int size = 32;
    shell::icon ic{size, size, std::vector<std::uint8_t>(size * size * 4, 0)};
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            double dx = x + 0.5 - size / 2.0, dy = y + 0.5 - size / 2.0;
            double r = std::sqrt(dx * dx + dy * dy);
            std::uint8_t* px = &ic.rgba[(y * size + x) * 4];
            if (r > 15.5) continue;
            // Two strokes meeting at the bottom: |dx| close to the line from the top corners.
            double t = (y - 7.0) / 17.0;
            bool v = t >= 0 && t <= 1 && std::abs(std::abs(dx) - 9.0 * (1 - t)) < 2.4;
            px[0] = v ? 0xe8 : 0x1c;
            px[1] = v ? 0xb8 : 0x1f;
            px[2] = v ? 0x4a : 0x2e;
            px[3] = r > 14.5 ? static_cast<std::uint8_t>(255 * (15.5 - r)) : 0xff;
        }
    }
    return ic;
}

shell::app_config launcher_config(shell::asset_table assets) {
    shell::app_config c;
    c.package_name = package_name;
    c.version = package_version();
    c.identifier = app_identifier;
    c.window.label = "main";
    c.window.page = "index.html";
    c.window.title = "Vornakeep";
    c.window.width = 290;
    c.window.height = 520;
    c.window.resizable = false;
    c.window.decorated = true;
    c.window.visible = true;
    c.window.focused = true;
    c.window.drop_files = true;
    c.window_icon = window_icon();
    c.assets = assets;
    return c;
}

}  // namespace vnk
