#include "model/model.hpp"

namespace vnk {

// The records own all their texts, so a copy is a full copy.
Conf clone_conf(const Conf& conf) { return conf; }

std::optional<PlatformInfo> clone_optional_platform_info(const std::optional<PlatformInfo>& info) {
    return info;
}

}  // namespace vnk
