# A strict C11 program hosting through the C interface that takes its stop signals through a
# signalfd, stopped while its viewer holds keys, on a real X display.
add_executable(qv_c11_caller ${CMAKE_CURRENT_LIST_DIR}/qv_c11_caller.c)
target_link_libraries(qv_c11_caller PRIVATE ovrin_bridge)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/qv_c11_caller.c PROPERTIES COMPILE_OPTIONS
                            "-std=c11;-pedantic-errors")
ovrin_test(bridge_c_caller_tests LABEL x11 TIMEOUT 300
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/c_caller_test.cpp
           LIBS ovrin_x11_recorder ovrin_test_support)
add_dependencies(bridge_c_caller_tests qv_c11_caller)
