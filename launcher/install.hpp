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
// deletes the archive. The old `game` is set aside first and removed only once the new
// folder has taken its name; when the move fails it is put back and the call fails.
result<void> install_game(const event_sink& window, const std::string& install_path, const std::string& name,
                          const std::string& flavor);

}  // namespace vnk
