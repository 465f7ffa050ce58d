// Writers: records to JSON values and the pretty text of the configuration file.

#include "model/model.hpp"

namespace vnk {

json conf_to_json(const Conf& conf) {
    json v = json::object();
    v["url"] = conf.url;
    v["path"] = conf.path;
    v["release_version"] = conf.release_version;
    v["patch_version"] = conf.patch_version;
    v["launcher_version"] = conf.launcher_version;
    v["system"] = conf.system;
    v["name"] = conf.name;
    return v;
}

json version_info_to_json(const VersionInfo& info) {
    json v = json::object();
    v["version"] = info.version;
    v["sha256sum"] = info.sha256sum;
    v["file_size"] = info.file_size;
    v["download_link"] = info.download_link;
    return v;
}

json platform_info_to_json(const PlatformInfo& info) {
    json v = json::object();
    v["release"] = version_info_to_json(info.release);
    v["patch"] = version_info_to_json(info.patch);
    v["launcher"] = version_info_to_json(info.launcher);
    return v;
}

json data_to_json(const Data& data) {
    json v = json::object();
    v["local_data"] = conf_to_json(data.local_data);
    v["server_data"] = data.server_data ? platform_info_to_json(*data.server_data) : json(nullptr);
    return v;
}

std::string conf_to_pretty_json(const Conf& conf) {
    // A text that is not valid UTF-8 (a registry value, say) is written with U+FFFD in
    // place of the bad bytes rather than failing: the writer never fails.
    return conf_to_json(conf).dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace vnk
