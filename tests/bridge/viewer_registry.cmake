# qv_viewer_* on the real viewer window, on Qt's offscreen platform against fake hosts on
# loopback: the slot registry, its handles and events, and each function reaching the window.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
ovrin_test(bridge_viewer_registry_tests LABEL unit TIMEOUT 120
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_registry_test.cpp
           LIBS ovrin_bridge ovrin_test_support ovrin_test_qt Qt6::Widgets)
