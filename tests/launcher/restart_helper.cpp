// Stands in for the launcher binary: with the argument "restart" it restarts itself as the
// launcher does after an update; the instance started that way records how it started.

#include <string_view>

#include "launcher/commands.hpp"
#include "tests/platform/process_fixtures.hpp"

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "restart") {
        vnk::restart_launcher();
        return 0;
    }
    return vnk::test::record_start(argc) ? 0 : 2;
}
