# The asynchronous runtime, the async mutex and the two state objects (header-only parts
# live in runtime.hpp, async_mutex.hpp and state.hpp).
find_package(Threads REQUIRED)
find_path(VNK_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
target_sources(vnk_launcher PRIVATE ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp)
target_include_directories(vnk_launcher SYSTEM PUBLIC ${VNK_ASIO_INCLUDE_DIR})
target_compile_definitions(vnk_launcher PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vnk_launcher PUBLIC Threads::Threads)
