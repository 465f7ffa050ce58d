target_sources(vnk_launcher PRIVATE ${CMAKE_CURRENT_LIST_DIR}/version.cpp)
# The package version has one source: the project's version.
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/version.cpp APPEND PROPERTY COMPILE_DEFINITIONS
    VNK_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
    VNK_VERSION_MINOR=${PROJECT_VERSION_MINOR}
    VNK_VERSION_PATCH=${PROJECT_VERSION_PATCH})
