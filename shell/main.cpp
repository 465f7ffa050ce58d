// The process start: the state objects, the start-up hook, the command handler and the
// static configuration handed to the shell.

#include <cstdio>
#include <memory>

#include "launcher/runtime.hpp"
#include "launcher/state.hpp"
#include "shell/app.hpp"
#include "shell/config.hpp"
#include "shell/dispatch.hpp"
#include "shell/startup.hpp"

namespace vnk {

// Returns only when running the shell failed.
result<void> main() {
    runtime rt;
    ConfState conf;
    ServerState server;

    shell::builder app;
    app.manage(conf);
    app.manage(server);
    app.setup([&rt, conf, server](shell::app_handle handle) { return setup_hook(handle, rt, conf, server); });
    app.invoke_handler([&rt](shell::command_message msg) { dispatch_command(rt, std::move(msg)); });
    return app.run(launcher_config(embedded_assets()));
}

int entry_point(int, char**) {
    // Diagnostic lines show live when standard output is redirected.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto ran = vnk::main();
    if (ran) return 0;
    std::fflush(stdout);
    std::fprintf(stderr, "fatal: running the application failed: %s\n", ran.error().text.c_str());
    return 101;
}

}  // namespace vnk

int main(int argc, char** argv) { return vnk::entry_point(argc, argv); }
