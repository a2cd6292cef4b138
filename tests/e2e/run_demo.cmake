# scripts/run on a machine without a desktop, the way a newcomer first runs it: its demo, against
# this build folder (already up to date, so the script builds nothing). Ctrl-C tests run it many
# times over.
ovrin_test(run_demo_e2e_tests LABEL e2e TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_demo_test.cpp
  LIBS ovrin_test_support)
target_compile_definitions(run_demo_e2e_tests PRIVATE
  OVRIN_SOURCE_TREE="${PROJECT_SOURCE_DIR}" OVRIN_BUILD_TREE="${CMAKE_BINARY_DIR}")
add_dependencies(run_demo_e2e_tests ovrin ovrin-host)
