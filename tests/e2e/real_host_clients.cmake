# The viewer engine and the headless ovrin program against a real ovrin-host on a private X
# display, on loopback and across two network namespaces with random UDP loss; frames are
# decoded with the viewer's decoder and, for the headless dump, with libavcodec directly.
pkg_check_modules(OVRIN_REAL_HOST_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)
ovrin_test(real_host_clients_e2e_tests LABEL e2e TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/real_host_clients_test.cpp
  LIBS ovrin_viewer ovrin_test_support PkgConfig::OVRIN_REAL_HOST_AV)
add_dependencies(real_host_clients_e2e_tests ovrin ovrin-host)
