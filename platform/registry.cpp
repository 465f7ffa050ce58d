/*
 * Turns registry value types into display names and converts stored UTF-16LE string data to UTF-8.
 * read_string ties these together: it checks the type of a value fetched by read_value, then
 * decodes the value's bytes.
 */
#include "platform/registry.hpp"

namespace vnk {

std::string reg_type_name(reg_type type) {
    switch (type) {
        case reg_type::none:
            return "REG_NONE";
        case reg_type::sz:
            return "REG_SZ";
        case reg_type::expand_sz:
            return "REG_EXPAND_SZ";
        case reg_type::binary:
            return "REG_BINARY";
        case reg_type::dword:
            return "REG_DWORD";
        case reg_type::dword_big_endian:
            return "REG_DWORD_BIG_ENDIAN";
        case reg_type::link:
            return "REG_LINK";
        case reg_type::multi_sz:
            return "REG_MULTI_SZ";
        case reg_type::resource_list:
            return "REG_RESOURCE_LIST";
        case reg_type::full_resource_descriptor:
            return "REG_FULL_RESOURCE_DESCRIPTOR";
        case reg_type::resource_requirements_list:
            return "REG_RESOURCE_REQUIREMENTS_LIST";
        case reg_type::qword:
            return "REG_QWORD";
    }
    // Reached only for a number outside the enumerators, since the switch has no default; 20 gives
    // "type 20".
    return "type " + std::to_string(static_cast<std::uint32_t>(type));
}

namespace {
// Encodes one code point in 1 to 4 bytes, chosen by its range; U+00E9 gives C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}
}  // namespace

std::string utf16le_to_utf8(const std::vector<std::uint8_t>& bytes) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // Bytes pair up little-endian into units; the i + 1 bound drops an odd last byte.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        units += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    while (!units.empty() && units.back() == u'\0') units.pop_back();

    std::string out;
    // One byte per unit is only a lower bound; longer encodings grow the string.
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = U+1F600, and both units are consumed.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

result<std::string> registry_key::read_string(std::string_view name) const {
    auto value = read_value(name);
    // The error from read_value is passed on unchanged.
    if (!value) return std::move(value).error();
    if (value->type != reg_type::sz && value->type != reg_type::expand_sz)
        return make_error("registry value \"" + std::string(name) + "\" is " + reg_type_name(value->type) +
                          ", not a string");
    return utf16le_to_utf8(value->data);
}

}  // namespace vnk
