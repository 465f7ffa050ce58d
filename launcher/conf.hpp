#pragma once

// The install directories from the installer's registry key, and the local configuration
// file vnk_conf.json in the install directory.

#include <asio/awaitable.hpp>
#include <string>
#include <utility>

#include "launcher/runtime.hpp"
#include "launcher/state.hpp"
#include "model/model.hpp"

namespace vnk {

// The installer's uninstall key under HKEY_LOCAL_MACHINE and its two values.
inline constexpr const char* install_key =
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    "{6B2E94D1-7C35-4A8F-9E06-3D51C8A7F2B4}_is1";
inline constexpr const char* launcher_dir_value = "Inno Setup CodeFile: LauncherDirectory";
inline constexpr const char* game_dir_value = "Inno Setup CodeFile: GameDirectory";
// What a value that cannot be read counts as.
inline constexpr const char* fallback_dir = "c:\\vnk";

// The update server's address when there is no configuration file.
std::string default_update_url();

// The configuration used when the file cannot be read.
Conf default_conf(const std::string& dir, const std::string& version);

// (launcher directory, install directory), each "c:\vnk" when it cannot be read. Reads the
// registry anew and prints its lines at each call.
std::pair<std::string, std::string> read_install_dirs();

// Prints the two start lines and starts `load_local_conf` as a task of its own. The
// handle tells the caller when the load has ended.
join_handle start_conf_task(runtime& rt, ConfState conf, std::string dir, std::string version);

// Loads vnk_conf.json from `dir` into `conf`, holding its lock for the whole load.
asio::awaitable<void> load_local_conf(std::string dir, std::string version, ConfState conf);

// Writes `conf` to vnk_conf.json in `conf.path` and returns its pretty JSON text, or a
// failure when the file could not be written (also reported on standard output).
result<std::string> write_local_conf(Conf conf);

// Removes the half-made new files that a write killed halfway left in `dir`.
void remove_conf_leftovers(const std::string& dir);

}  // namespace vnk
