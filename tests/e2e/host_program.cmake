# The ovrin-host and ovrin programs against each other on a private X display.
ovrin_test(host_program_tests LABEL e2e TIMEOUT 180 SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_program_test.cpp
           LIBS ovrin_test_support ovrin_host ovrin_core ovrin_platform_linux)
add_dependencies(host_program_tests ovrin ovrin-host)
