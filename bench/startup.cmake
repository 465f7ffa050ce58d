# The reference program that the start-up benchmark measures the launcher against.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VNK_BENCH_WEBKIT IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
if(VNK_BENCH_WEBKIT_FOUND)
    add_executable(vnk_minimal_webview ${CMAKE_CURRENT_LIST_DIR}/minimal_webview.cpp)
    target_link_libraries(vnk_minimal_webview PRIVATE PkgConfig::VNK_BENCH_WEBKIT)
    vnk_warnings(vnk_minimal_webview)
endif()
