# The X server killed under the host program, the application hosting, a C-interface host and the
# viewer window, round after round with every core busy: it loads the whole machine, so it runs
# alone.
ovrin_test(x_server_loss_e2e_tests SERIAL LABEL e2e TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/x_server_loss_test.cpp
  LIBS ovrin_x11_recorder ovrin_test_support ovrin_core)
add_dependencies(x_server_loss_e2e_tests ovrin ovrin-host qv_exit_probe)
