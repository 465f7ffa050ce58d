# Archive extraction (libzip) and the installation of a release or a patch.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VNK_LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_sources(vnk_launcher PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/unzip.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zip_entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/zip_format.cpp
    ${CMAKE_CURRENT_LIST_DIR}/install.cpp)
target_link_libraries(vnk_launcher PUBLIC PkgConfig::VNK_LIBZIP)
# ISA-L inflates deflated entries and checks every entry's checksum (zip_entry.cpp says why).
pkg_check_modules(VNK_ISAL REQUIRED IMPORTED_TARGET libisal)
target_link_libraries(vnk_launcher PRIVATE PkgConfig::VNK_ISAL)
# zlib only to find where a damaged stream stops.
find_package(ZLIB REQUIRED)
target_link_libraries(vnk_launcher PRIVATE ZLIB::ZLIB)
