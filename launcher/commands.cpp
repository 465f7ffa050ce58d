/*
 * Command bodies that read and change the shared Conf and server state through their async locks,
 * and process control that starts executables and ends the process. `launch` and `leptos_data` are
 * coroutines that keep their guards until they return; the restart and exit helpers are plain
 * functions that only print why a start failed.
 */
#include "launcher/commands.hpp"

#include <cstdio>
#include <utility>

#include "launcher/diag.hpp"
#include "launcher/version.hpp"
#include "platform/process.hpp"

namespace vnk {

asio::awaitable<json> launch(ConfState conf) {
    auto held = co_await conf.lock();
    if (held->system != "windows") co_return nullptr;

    const std::string client = (std::filesystem::path(held->path) / "game" / "VNKClient.exe").string();
    diag("--- full name " + client + "\n");
    auto opened = open_with_default_app(client);
    if (opened) {
        diag("Launching " + client + "\n");
        // Ending the process here means the null reply below is sent only when opening failed.
        exit_process();
    }
    diag("Launching error: " + held->path + " " + opened.error().text + "!\n");
    co_return nullptr;
}

asio::awaitable<Data> leptos_data(ConfState conf, ServerState server) {
    auto held_conf = co_await conf.lock();
    held_conf->launcher_version = running_version();
    // The Conf guard is still held while this waits for the server lock, so the two locks are
    // always taken in this order.
    auto held_server = co_await server.lock();
    Data data{clone_conf(*held_conf), clone_optional_platform_info(*held_server)};
    diag("leptos_data: " + dump_data(data, dump_style::multi_line) + "\n");
    co_return data;
}

std::string get_version() { return running_version(); }

void restart_launcher() { restart_launcher(current_exe_path()); }

// A failed path lookup is printed and nothing is started.
void restart_launcher(const result<std::filesystem::path>& exe_path) {
    if (!exe_path) {
        diag("Error getting exe_path... " + exe_path.error().text + "\n");
        return;
    }
    diag("exe_path: " + quoted(exe_path->string()) + "\n");
    auto started = start_process(*exe_path);
    if (started)
        diag("reiniciando\n");
    else
        diag("Error reiniciando " + started.error().text + "\n");
}

void run_exe_and_exit(const std::string& path) {
    auto started = start_process(path);
    if (started)
        diag("exe iniciado\n");
    else
        diag("Error al ejecutar exe " + started.error().text + "\n");
    // Reached on both branches, so a failed start still ends the process.
    exit_process();
}

void exit_app() { exit_process(); }

}  // namespace vnk
