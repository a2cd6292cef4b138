# What the viewer window tests share: the Qt application, event pumping, fake-host parameters.
add_library(ovrin_viewer_window_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/window_fixture.cpp)
target_link_libraries(ovrin_viewer_window_fixture
  PUBLIC ovrin_viewer_window ovrin_test_support ovrin_test_qt ovrin_platform_qt)
