# The C boundary: a strict C11 translation unit over qv.h, the library's exported names, texts,
# events, refusals and qv_init's log redirection (through a small probe program).
add_executable(qv_init_probe ${CMAKE_CURRENT_LIST_DIR}/qv_init_probe.cpp)
target_link_libraries(qv_init_probe PRIVATE ovrin_bridge)
ovrin_test(bridge_boundary_tests
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/boundary_test.cpp ${CMAKE_CURRENT_LIST_DIR}/qv_c11.c
           LIBS ovrin_bridge ovrin_test_support)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/qv_c11.c PROPERTIES COMPILE_OPTIONS
                            "-std=c11;-pedantic-errors")
target_compile_definitions(bridge_boundary_tests PRIVATE
  OVRIN_QV_HEADER="${PROJECT_SOURCE_DIR}/src/bridge/qv.h"
  OVRIN_BRIDGE_LIBRARY="$<TARGET_FILE:ovrin_bridge>")
add_dependencies(bridge_boundary_tests qv_init_probe)
