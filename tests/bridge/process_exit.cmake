# A process that uses the C interface's permission and host functions without a Qt application
# and exits at once, run a few hundred times on a real X display with every core busy: it loads
# the whole machine, so it runs alone.
add_executable(qv_exit_probe ${CMAKE_CURRENT_LIST_DIR}/qv_exit_probe.cpp)
target_link_libraries(qv_exit_probe PRIVATE ovrin_bridge)
ovrin_test(bridge_process_exit_tests SERIAL LABEL x11 TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_exit_test.cpp
  LIBS ovrin_test_support)
add_dependencies(bridge_process_exit_tests qv_exit_probe)
