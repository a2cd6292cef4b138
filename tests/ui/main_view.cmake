find_package(Qt6 REQUIRED COMPONENTS Test)
ovrin_test(ui_main_view_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_view_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/connect_form_test.cpp
  LIBS ovrin_ui_harness ovrin_ui Qt6::Test)
ovrin_test(ui_layout_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp
  LIBS ovrin_ui_harness ovrin_ui Qt6::Test)
