# Input injection, cursor tracking and clipboard against a private Xvfb. The recording X clients
# link X11 directly; only these test sources include X11 headers.
pkg_check_modules(OVRIN_INPUT_TEST_X11 REQUIRED IMPORTED_TARGET x11)
find_package(Qt6 REQUIRED COMPONENTS Gui)
add_library(ovrin_x11_recorder STATIC ${CMAKE_CURRENT_LIST_DIR}/x11_recorder.cpp)
target_include_directories(ovrin_x11_recorder PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ovrin_x11_recorder PRIVATE PkgConfig::OVRIN_INPUT_TEST_X11)

ovrin_test(platform_x11_input_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11_input_test.cpp
  LIBS ovrin_host ovrin_platform_x11 ovrin_x11_recorder ovrin_test_support)
ovrin_test(platform_clipboard_qt_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clipboard_qt_test.cpp
  LIBS ovrin_host ovrin_platform_qt ovrin_x11_recorder ovrin_test_support Qt6::Gui)
# Input that never waits on capture and types exactly what the viewer sent.
ovrin_test(platform_x11_input_hardening_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11_input_hardening_test.cpp
  LIBS ovrin_platform_x11 ovrin_x11_recorder ovrin_test_support PkgConfig::OVRIN_INPUT_TEST_X11)
