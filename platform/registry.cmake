# Registry reads under HKEY_LOCAL_MACHINE; the Linux backend reads a regedit export file.
target_sources(vnk_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux/registry_file.cpp)
