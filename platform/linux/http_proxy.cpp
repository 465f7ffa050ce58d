/*
 * Picks a proxy for an http or https URL from environment variables, falling back to a desktop
 * lookup. It also checks request URLs and pulls a charset name out of a Content-Type header.
 * split_url supplies the lowercase scheme and host that every entry point works from. choose_proxy
 * reads the scheme's own variable, then ALL_PROXY, and drops the result when NO_PROXY names the
 * host. proxy_for asks the desktop callback only when no proxy variable is set at all, and still
 * honours NO_PROXY there.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "platform/http.hpp"

namespace vnk {
namespace {

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Returns a view into `s`, so the caller's text must outlive the result.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<http_url_parts> split_url(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    http_url_parts parts{lower(url.substr(0, sep)), {}};
    auto rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' before the path ends any user info, so an '@' inside a password does not split
    // the host.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[]" the host comes out empty and is rejected below.
        parts.host = lower(rest.substr(1, close - 1));
    } else {
        parts.host = lower(rest.substr(0, rest.find(':')));
    }
    if (parts.host.empty()) return std::nullopt;
    return parts;
}

// An address in network byte order with its family's length in bits.
struct ip_address {
    // IPv4 fills only the first 4 bytes; `bits` is 32 or 128 and tells which family the bytes
    // hold.
    std::array<unsigned char, 16> bytes{};
    int bits = 0;
};

std::optional<ip_address> parse_ip(const std::string& text) {
    ip_address a;
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
        a.bits = 32;
        return a;
    }
    if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
        a.bits = 128;
        return a;
    }
    return std::nullopt;
}

// Compares the first `prefix` bits, most significant first; prefix 20 checks bytes 0 and 1 and the
// top four bits of byte 2. Callers keep prefix within the family's bit count.
bool same_prefix(const ip_address& a, const ip_address& b, int prefix) {
    for (int i = 0; i < prefix; ++i) {
        int byte = i / 8, bit = 7 - i % 8;
        if (((a.bytes[byte] >> bit) & 1) != ((b.bytes[byte] >> bit) & 1)) return false;
    }
    return true;
}

// Entries are comma-separated, trimmed and compared in lowercase. "*" matches every host, IP
// entries with an optional /prefix match by bits, and names match on a label boundary.
bool no_proxy_matches(std::string_view list, const std::string& host) {
    auto host_ip = parse_ip(host);
    while (!list.empty()) {
        auto comma = list.find(',');
        auto entry = lower(trim(list.substr(0, comma)));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        // Brackets are dropped so "[::1]" compares as an IPv6 address.
        if (entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);

        std::string addr = entry;
        int prefix = -1;
        if (auto slash = entry.find('/'); slash != std::string::npos) {
            addr = entry.substr(0, slash);
            char* end = nullptr;
            long p = std::strtol(entry.c_str() + slash + 1, &end, 10);
            // An entry whose prefix is not a whole non-negative number, or has trailing text, is
            // skipped entirely.
            if (end == entry.c_str() + slash + 1 || *end != '\0' || p < 0) continue;
            prefix = static_cast<int>(p);
        }
        if (auto entry_ip = parse_ip(addr)) {
            // A host that is not an address, or is from the other family, never matches an address
            // entry.
            if (!host_ip || host_ip->bits != entry_ip->bits) continue;
            int bits = prefix < 0 ? entry_ip->bits : std::min(prefix, entry_ip->bits);
            if (same_prefix(*host_ip, *entry_ip, bits)) return true;
            continue;
        }
        // A name with a /prefix never matches.
        if (prefix >= 0) continue;
        // A name matches itself and every name below it; a leading dot changes nothing.
        std::string_view name = entry;
        if (name.front() == '.') name.remove_prefix(1);
        if (host == name) return true;
        // Host "a.example.com" and name "example.com": 13 > 11, the suffix matches and the
        // character at 13 - 11 - 1 = 1 is '.', so it matches; "badexample.com" fails that last
        // check.
        if (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.')
            return true;
    }
    return false;
}

// An empty value counts as unset, so an empty HTTP_PROXY falls through to http_proxy.
std::optional<std::string> first_set(const env_lookup& env, const char* upper, const char* lower_name) {
    for (const char* name : {upper, lower_name}) {
        if (auto v = env(name); v && !v->empty()) return v;
    }
    return std::nullopt;
}

// NO_PROXY or no_proxy names the host as an exception.
bool exempt(const env_lookup& env, const std::string& host) {
    auto exceptions = first_set(env, "NO_PROXY", "no_proxy");
    return exceptions && no_proxy_matches(*exceptions, host);
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// The scheme is compared without regard to case; split_url then requires a host.
result<http_url_parts> parse_http_url(std::string_view url) {
    // libcurl would guess "http" for a URL without a scheme; the client takes nothing it
    // has to guess, so such a URL fails before anything is sent.
    auto sep = url.find("://");
    auto scheme = sep == std::string_view::npos ? std::string() : lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return make_error("not an http or https URL");
    auto parts = split_url(url);
    if (!parts) return make_error("the URL has no host");
    return *parts;
}

std::optional<std::string> choose_proxy(std::string_view url, const env_lookup& env) {
    auto parts = split_url(url);
    if (!parts) return std::nullopt;

    std::optional<std::string> proxy;
    if (parts->scheme == "http") {
        // A set REQUEST_METHOD marks a CGI environment, where a client's Proxy request header
        // shows up as HTTP_PROXY, so the http variable is ignored there.
        if (!env("REQUEST_METHOD")) proxy = first_set(env, "HTTP_PROXY", "http_proxy");
    } else if (parts->scheme == "https") {
        proxy = first_set(env, "HTTPS_PROXY", "https_proxy");
    }
    // Other schemes reach this line with no proxy and use only ALL_PROXY.
    if (!proxy) proxy = first_set(env, "ALL_PROXY", "all_proxy");
    if (!proxy || exempt(env, parts->host)) return std::nullopt;
    return proxy;
}

std::optional<std::string> proxy_for(std::string_view url, const env_lookup& env,
                                     const desktop_lookup& desktop) {
    // This mirrors the lookups in choose_proxy: any proxy variable, even one for the other scheme,
    // turns the desktop settings off. With only HTTPS_PROXY set, an http URL gets ALL_PROXY or no
    // proxy.
    bool env_has_proxy = (!env("REQUEST_METHOD") && first_set(env, "HTTP_PROXY", "http_proxy")) ||
                         first_set(env, "HTTPS_PROXY", "https_proxy") ||
                         first_set(env, "ALL_PROXY", "all_proxy");
    if (env_has_proxy) return choose_proxy(url, env);
    auto parts = split_url(url);
    if (!parts) return std::nullopt;
    // A URL split_url rejects never reaches the desktop callback.
    auto proxy = desktop(url);
    if (!proxy || exempt(env, parts->host)) return std::nullopt;
    return proxy;
}

// Skips the media type, walks the ';'-separated parameters and returns the first charset value
// with quotes removed. "text/html; Charset=\"UTF-8\"" gives "UTF-8", while "charset=utf-8//IGNORE"
// or no charset gives "".
std::string charset_of(std::string_view content_type) {
    auto params = content_type;
    auto semi = params.find(';');
    while (semi != std::string_view::npos) {
        params.remove_prefix(semi + 1);
        semi = params.find(';');
        auto param = trim(params.substr(0, semi));
        auto eq = param.find('=');
        // `semi` is already moved on, so `continue` goes to the next parameter.
        if (eq == std::string_view::npos || lower(trim(param.substr(0, eq))) != "charset") continue;
        auto value = trim(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // Only a plain name goes on to the converter, never option suffixes like "//IGNORE".
        bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) {
            return std::isalnum(c) ||
                   std::string_view("-_.:+").find(static_cast<char>(c)) != std::string_view::npos;
        });
        return plain ? std::string(value) : std::string();
    }
    return {};
}

}  // namespace vnk
