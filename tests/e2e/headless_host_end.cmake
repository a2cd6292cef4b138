# The real headless viewer against a real ovrin-host that ends its session (SIGTERM, its X server
# killed) or is frozen before it answers. Its later rounds keep every core busy, so it runs alone.
ovrin_test(headless_host_end_e2e_tests SERIAL LABEL e2e TIMEOUT 900
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/headless_host_end_test.cpp
  LIBS ovrin_core ovrin_test_support)
add_dependencies(headless_host_end_e2e_tests ovrin ovrin-host)
