# The launcher's download routine without a page, beside which the download with the UI attached
# is measured.
if(TARGET vnk_launcher AND EXISTS ${PROJECT_SOURCE_DIR}/launcher/download.hpp)
    add_executable(vnk_download_nopage ${CMAKE_CURRENT_LIST_DIR}/download_nopage.cpp)
    target_link_libraries(vnk_download_nopage PRIVATE vnk::launcher)
    vnk_warnings(vnk_download_nopage)
endif()
