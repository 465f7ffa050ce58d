// A stand-in for a started program: it records how it was started.

#include "tests/platform/process_fixtures.hpp"

int main(int argc, char**) { return vnk::test::record_start(argc) ? 0 : 2; }
