#pragma once

// The table of UI files compiled into the executable, as the asset packer generates it.

#include <cstddef>
#include <span>
#include <string_view>

namespace vnk {

struct asset_entry {
    std::string_view key;     // "/index.html", "/public/fondo.png", ...
    std::string_view brotli;  // the file's whole content as one Brotli stream
    std::size_t size;         // the decompressed length
};

// Defined by the generated source that is linked in; sorted by key.
std::span<const asset_entry> embedded_assets();

}  // namespace vnk
