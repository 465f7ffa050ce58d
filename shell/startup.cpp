#include "shell/startup.hpp"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "launcher/conf.hpp"
#include "launcher/diag.hpp"
#include "launcher/server.hpp"

namespace vnk {

asio::awaitable<void> load_startup_data(runtime& rt, ConfState conf, ServerState server, std::string dir,
                                        shell::app_handle app) {
    std::string version = to_string(app.package_version());
    join_handle load = start_conf_task(rt, conf, dir, version);
    // The first request reads Conf.url only after the load has stored it.
    co_await load.join();
    co_await request_server_data(conf, server);
}

result<void> setup_hook(shell::app_handle app, runtime& rt, ConfState conf, ServerState server,
                        std::chrono::milliseconds bound) {
    auto [launcher_dir, install_dir] = read_install_dirs();
    (void)launcher_dir;
    diag("path " + install_dir + "\n");

    auto done = asio::co_spawn(rt.executor(), load_startup_data(rt, conf, server, install_dir, app), asio::use_future);
    // A request that does not end within the bound keeps running (with its locks) while the
    // page loads; the page's commands then wait for it instead of an empty window.
    done.wait_for(bound);
    return {};
}

}  // namespace vnk
