# HTTP client on libcurl; its transfers run on threads of their own.
find_package(CURL 7.88 REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
# GIO's proxy resolver carries the desktop's proxy settings.
pkg_check_modules(VNK_GIO REQUIRED IMPORTED_TARGET gio-2.0)
find_path(VNK_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
target_sources(vnk_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/linux/http_curl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/http_proxy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/http_desktop_proxy.cpp
)
target_include_directories(vnk_platform SYSTEM PUBLIC ${VNK_ASIO_INCLUDE_DIR})
target_compile_definitions(vnk_platform PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vnk_platform PUBLIC Threads::Threads PRIVATE CURL::libcurl PkgConfig::VNK_GIO)
