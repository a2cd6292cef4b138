# The golden table starts the program once per row: on a loaded machine that takes minutes.
ovrin_test(cli_tests TIMEOUT 600 SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp LIBS ovrin_app ovrin_test_support)
add_dependencies(cli_tests ovrin)
target_compile_definitions(cli_tests PRIVATE OVRIN_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/golden")
