# The session driver, the C interface and the real viewer window against a real ovrin-host in a
# private network namespace: a resolution change reconnects, a change the host does not answer
# rolls back (root; skips without it).
find_package(Qt6 REQUIRED COMPONENTS Widgets)
ovrin_test(viewer_driver_e2e_tests LABEL e2e TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_driver_e2e_test.cpp
  LIBS ovrin_app ovrin_bridge ovrin_platform_av ovrin_test_support ovrin_test_qt Qt6::Widgets)
add_dependencies(viewer_driver_e2e_tests ovrin-host)
