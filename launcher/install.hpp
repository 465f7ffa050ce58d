#pragma once

// Turning a downloaded archive into installed files: a patch extracted in place, or a
// release extracted and moved to the `game` folder.

#include <string>
#include <string_view>

#include "launcher/events.hpp"
#include "model/result.hpp"

namespace vnk {

// Extracts the archive `name` of `install_path` by its flavor: "release" into the
// install directory, "patch" into <install directory>/testing_chunks/Content/Paks.
// False for any other flavor (nothing extracted); a failure for a name that is not
// one plain path component or for a failed extraction.
result<bool> decompress_file(const event_sink& window, const std::string& install_path, const std::string& name,
                             const std::string& flavor);

// Extracts a release and puts its "Vornakeep-<name>" folder in place of `game`, then
// deletes the archive. Only a folder that this extraction made may become `game`. The
// old `game` is set aside first and removed only once the new folder has taken its
// name; when that fails it is put back and the call fails. Old games that earlier runs
// set aside and could not remove are removed first.
result<void> install_game(const event_sink& window, const std::string& install_path, const std::string& name,
                          const std::string& flavor);

// Removes the old games that earlier installs in `install_path` set aside and could not
// remove (their process was stopped, or a file was in use). Nothing else is touched.
void remove_set_aside_games(const std::string& install_path);

}  // namespace vnk
