#pragma once

// Read access to keys under HKEY_LOCAL_MACHINE. A value comes back as Windows stores it:
// its type and its raw bytes (texts as UTF-16LE). Key and value names compare without
// regard to ASCII case, as Windows compares them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.hpp"

namespace vnk {

// The registry's value types, numbered as Windows numbers them.
enum class reg_type : std::uint32_t {
    none = 0,
    sz = 1,
    expand_sz = 2,
    binary = 3,
    dword = 4,
    dword_big_endian = 5,
    link = 6,
    multi_sz = 7,
    resource_list = 8,
    full_resource_descriptor = 9,
    resource_requirements_list = 10,
    qword = 11,
};

// "REG_SZ", "REG_DWORD", ... or "type N" for a number without a name.
std::string reg_type_name(reg_type type);

struct reg_value {
    reg_type type = reg_type::none;
    std::vector<std::uint8_t> data;
};

class registry_key {
public:
    // Opens `subkey` (backslash-separated) under HKEY_LOCAL_MACHINE with read access.
    static result<registry_key> open_local_machine(std::string_view subkey);

    registry_key(registry_key&&) noexcept;
    registry_key& operator=(registry_key&&) noexcept;
    ~registry_key();

    // One value with its type; "" names the key's default value.
    result<reg_value> read_value(std::string_view name) const;

    // A REG_SZ or REG_EXPAND_SZ value as UTF-8 text: trailing NULs dropped, unpaired
    // surrogates turned into U+FFFD, environment references left as stored. A value of any
    // other type is a failed read.
    result<std::string> read_string(std::string_view name) const;

    // Releases the key; later reads fail. Destruction closes it too.
    void close() noexcept;

private:
    struct impl;
    explicit registry_key(std::unique_ptr<impl> p) noexcept;
    std::unique_ptr<impl> m_impl;
};

// UTF-16LE bytes as UTF-8 text, without trailing NULs, unpaired surrogates as U+FFFD
// (an odd last byte is dropped).
std::string utf16le_to_utf8(const std::vector<std::uint8_t>& bytes);

}  // namespace vnk
