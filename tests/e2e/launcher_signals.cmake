# ovrin-host and `ovrin --background` under nohup and as a shell's background job: the signal the
# launcher ignored leaves them hosting; SIGTERM still ends them.
ovrin_test(launcher_signals_e2e_tests LABEL e2e TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_signals_test.cpp
  LIBS ovrin_test_support)
add_dependencies(launcher_signals_e2e_tests ovrin ovrin-host)
