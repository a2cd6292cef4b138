ovrin_test(host_cli_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_cli_test.cpp LIBS ovrin_host_cli ovrin_platform_linux)
