#pragma once

// The launcher's static application configuration, compiled in.

#include "shell/app.hpp"

namespace vnk {

inline constexpr const char* package_name = "Vornakeep-Launcher";
inline constexpr const char* app_identifier = "com.vornakeep";

// The window icon: the 32 by 32 image of the product icon, RGBA rows from the top.
shell::icon window_icon();

shell::app_config launcher_config(shell::asset_table assets);

}  // namespace vnk
