target_sources(vnk_launcher PRIVATE ${CMAKE_CURRENT_LIST_DIR} / version.cpp)
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR} /
                                version.cpp PROPERTIES COMPILE_DEFINITIONS
                                "VNK_VERSION_MAJOR=${PROJECT_VERSION_MAJOR};VNK_VERSION_MINOR=${PROJECT_"
                                "VERSION_MINOR};VNK_VERSION_PATCH=${PROJECT_VERSION_PATCH}")
