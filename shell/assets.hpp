#pragma once

// Serving the embedded table: which entry answers a path, its bytes and its content type.

#include <span>
#include <string>
#include <string_view>

#include "model/result.hpp"
#include "tools/asset_table.hpp"

namespace vnk::shell {

using asset_table = std::span<const asset_entry>;

// The entry for a request path (query and fragment already cut off): "/" is the page;
// a miss tries path + ".html", path + "/index.html", then the page. Null only when the
// table has no page either.
const asset_entry* find_asset(asset_table table, std::string_view path);

// The entry's whole content, decompressed.
result<std::string> asset_bytes(const asset_entry& entry);

// From the content where it is recognisable, else from the file name's extension.
std::string_view content_type(std::string_view key, std::string_view content);

// The path part of a request URI's path, percent-decoded; query and fragment dropped.
std::string request_path(std::string_view uri_path);

}  // namespace vnk::shell
