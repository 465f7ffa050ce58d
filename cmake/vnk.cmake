# Shared helpers for the project's targets.

# Warnings apply to our own targets only, never to third-party code.
function(vnk_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# vnk_test(NAME n LABEL unit|integration|ui|e2e SOURCES ... LIBS ... [TIMEOUT s])
# One GoogleTest executable; its cases are registered with the label.
function(vnk_test)
    cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vnk::test_scope GTest::gtest GTest::gmock GTest::gtest_main)
    vnk_warnings(${T_NAME})
    gtest_discover_tests(${T_NAME}
        PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
        DISCOVERY_TIMEOUT 60)
endfunction()
