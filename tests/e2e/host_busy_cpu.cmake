# A host on a 1920x1080 Xvfb streaming to the wire-level test client while every core is busy:
# in-process as root its media threads are raised and the stream keeps its size on the clean
# loopback link; as ovrin-host of an ordinary user the CPU is named and the stream comes back.
# Each waits its turn (up to three minutes) behind any other suite's every-core test.
# Only x11_draw.cpp includes X11 headers.
ovrin_test(host_busy_cpu_e2e_tests SERIAL LABEL e2e TIMEOUT 480
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_busy_cpu_test.cpp ${PROJECT_SOURCE_DIR}/tests/platform/x11_draw.cpp
  LIBS ovrin_host ovrin_platform_linux ovrin_test_support X11 Xss)
add_dependencies(host_busy_cpu_e2e_tests ovrin-host)
