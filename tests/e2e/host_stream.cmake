# A host on Xvfb streaming to the wire-level test client, on loopback and across two network
# namespaces; the client decodes with libavcodec directly.
pkg_check_modules(OVRIN_HOST_STREAM_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)
ovrin_test(host_stream_e2e_tests LABEL e2e TIMEOUT 90
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_stream_test.cpp
  LIBS ovrin_host ovrin_viewer ovrin_platform_linux ovrin_test_support ovrin_x11_recorder
       PkgConfig::OVRIN_HOST_STREAM_AV)
