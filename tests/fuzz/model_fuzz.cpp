// libFuzzer target: the native readers over any bytes, with what they read checked
// through the writer and the debug texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto conf = vnk::parse_conf(text);
    if (conf) {
        // Whatever reads must write and read back as the same record.
        auto back = vnk::parse_conf(vnk::conf_to_pretty_json(*conf));
        if (!back || !(*back == *conf)) std::abort();
        (void)vnk::dump_conf(*conf, vnk::dump_style::multi_line);
    } else {
        if (conf.error().text.empty() || conf.error().line == 0) std::abort();
        (void)vnk::dump_reader_error(conf.error());
    }

    auto game = vnk::parse_game_info(text);
    (void)vnk::dump_read_result(game, vnk::dump_style::multi_line);
    if (game) {
        vnk::Data data{vnk::Conf{}, game->win};
        auto back = vnk::parse_data(vnk::data_to_json(data));
        if (!back || !(*back == data)) std::abort();
    }

    (void)vnk::quoted(text);
    return 0;
}
