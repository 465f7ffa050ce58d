# Install directories from the registry and the local configuration file.
set(VNK_UPDATE_HOST "update.vornakeep.com" CACHE STRING "Host of the update server in the default configuration")
target_sources(vnk_launcher PRIVATE ${CMAKE_CURRENT_LIST_DIR}/conf.cpp)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/conf.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS VNK_UPDATE_HOST="${VNK_UPDATE_HOST}")
