# The two-display fixture of the whole-program tests: a real ovrin-host on one private X display
# showing the test card, with a recording client; openbox and the test's QApplication on the
# other. Only its .cpp files and x11_draw.cpp include X11 headers.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_library(ovrin_e2e_two_screens STATIC ${CMAKE_CURRENT_LIST_DIR}/two_screens.cpp
                                         ${PROJECT_SOURCE_DIR}/tests/platform/x11_draw.cpp)
target_include_directories(ovrin_e2e_two_screens PUBLIC ${PROJECT_SOURCE_DIR}/src
                                                        ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ovrin_e2e_two_screens
  PUBLIC ovrin_test_support ovrin_test_qt ovrin_x11_recorder Qt6::Widgets GTest::gtest
  PRIVATE ovrin_platform_qt ovrin_viewer_test_card X11 Xss)
