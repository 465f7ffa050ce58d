find_package(PkgConfig REQUIRED)
pkg_check_modules(VNK_GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_sources(vnk_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/linux/process.cpp)
target_link_libraries(vnk_platform PRIVATE PkgConfig::VNK_GIO)
