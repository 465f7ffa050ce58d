#pragma once

// The records the back end, the shell and the web UI exchange, their JSON forms,
// their debug texts and their copies. Portable: no OS or emscripten code here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/result.hpp"

namespace vnk {

using json = nlohmann::ordered_json;

struct Conf {
    std::string url;
    std::string path;
    std::string release_version;
    std::string patch_version;
    std::string launcher_version;
    std::string system;
    std::string name;
    friend bool operator==(const Conf&, const Conf&) = default;
};

struct VersionInfo {
    std::string version;
    std::string sha256sum;
    std::string file_size;
    std::string download_link;
    friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

struct PlatformInfo {
    VersionInfo release;
    VersionInfo patch;
    VersionInfo launcher;
    friend bool operator==(const PlatformInfo&, const PlatformInfo&) = default;
};

struct GameInfo {
    PlatformInfo win;
    PlatformInfo mac;
    friend bool operator==(const GameInfo&, const GameInfo&) = default;
};

struct Data {
    Conf local_data;
    std::optional<PlatformInfo> server_data;
    friend bool operator==(const Data&, const Data&) = default;
};

enum class reader_error_kind { not_json, wrong_type, missing_member, repeated_member, wrong_length };

// A reader failure. `text` is complete on its own; the other fields let callers and
// tests tell the failures apart. Native readers fill line and column (1-based) of the
// last byte read; the web UI's reader leaves both 0.
struct reader_error {
    reader_error_kind kind = reader_error_kind::not_json;
    std::string text;
    std::size_t line = 0;
    std::size_t column = 0;
};

template <class T>
using read_result = result<T, reader_error>;

// Native readers: the whole text as one record, strict JSON, object or array form.
read_result<Conf> parse_conf(std::string_view text);
read_result<GameInfo> parse_game_info(std::string_view text);

// The place of a native reader in its text (defined with the readers).
class text_reader;

// The nested readers of `parse_game_info`: each reads one record, object or array form,
// from where `in` stands, that is at the value of the member being read.
read_result<PlatformInfo> parse_platform_info(text_reader& in);
read_result<VersionInfo> parse_version_info(text_reader& in);

// The web UI's readers, of the `leptos_data` reply already turned into a JSON value:
// members looked up by name, no array form. Their own namespace keeps this
// `parse_conf` apart from the native one, which callers pass around as a function.
namespace ui {
read_result<Data> parse_data(const json& value);
read_result<Conf> parse_conf(const json& value);
read_result<PlatformInfo> parse_platform_info(const json& value);
read_result<VersionInfo> parse_version_info(const json& value);
}  // namespace ui

// No native reader shares the reply reader's name.
using ui::parse_data;

// Writers.
std::string conf_to_pretty_json(const Conf& conf);
json conf_to_json(const Conf& conf);
json version_info_to_json(const VersionInfo& info);
json platform_info_to_json(const PlatformInfo& info);
json data_to_json(const Data& data);

enum class dump_style { single_line, multi_line };

// Debug texts for the diagnostic lines.
std::string dump_conf(const Conf& conf, dump_style style = dump_style::single_line);
std::string dump_version_info(const VersionInfo& info, dump_style style = dump_style::single_line);
std::string dump_platform_info(const PlatformInfo& info, dump_style style = dump_style::single_line);
std::string dump_platform_info(const std::optional<PlatformInfo>& info,
                               dump_style style = dump_style::single_line);
std::string dump_game_info(const GameInfo& info, dump_style style = dump_style::single_line);
std::string dump_data(const Data& data, dump_style style = dump_style::single_line);
// The debug text of a reader error, and of a whole reader result: Ok(...) or Err(...).
std::string dump_reader_error(const reader_error& err);
std::string dump_read_result(const read_result<GameInfo>& r, dump_style style = dump_style::single_line);

// The quoted form of a text ({:?} in the diagnostic lines): double quotes around it,
// with quote, backslash and non-printable characters escaped by a backslash.
std::string quoted(std::string_view text);
// Without it, quoted(some_std_string) would find std::quoted through the argument's
// namespace and pick that template over the conversion to string_view.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }

// Full copies.
Conf clone_conf(const Conf& conf);
std::optional<PlatformInfo> clone_optional_platform_info(const std::optional<PlatformInfo>& info);

}  // namespace vnk
