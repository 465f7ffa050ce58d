#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <memory>

#include "platform/http.hpp"

namespace vnk {
namespace {

struct strv_free {
    void operator()(gchar** v) const { g_strfreev(v); }
};

// Proxy schemes that libcurl speaks. GIO's "socks" means any SOCKS version; version 5
// is the one every SOCKS server still speaks.
std::optional<std::string> usable_proxy(std::string_view proxy) {
    auto sep = proxy.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string scheme(proxy.substr(0, sep));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    if (scheme == "socks") return "socks5" + std::string(proxy.substr(sep));
    constexpr std::array<std::string_view, 6> known{"http",    "https",  "socks4",
                                                    "socks4a", "socks5", "socks5h"};
    if (std::find(known.begin(), known.end(), scheme) == known.end()) return std::nullopt;
    return std::string(proxy);
}

}  // namespace

std::optional<std::string> desktop_proxy(std::string_view url) {
    GProxyResolver* resolver = g_proxy_resolver_get_default();  // owned by GIO
    GError* error = nullptr;
    std::unique_ptr<gchar*, strv_free> proxies(
        g_proxy_resolver_lookup(resolver, std::string(url).c_str(), nullptr, &error));
    if (!proxies) {
        g_clear_error(&error);
        return std::nullopt;
    }
    // The list is in order of preference and usually ends in "direct://".
    for (gchar** p = proxies.get(); *p; ++p) {
        if (g_ascii_strncasecmp(*p, "direct://", 9) == 0) return std::nullopt;
        if (auto proxy = usable_proxy(*p)) return proxy;
    }
    return std::nullopt;
}

}  // namespace vnk
