ovrin_test(core_session_ui_tests LABEL unit
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_ui_test.cpp
           LIBS ovrin_core)
target_compile_definitions(core_session_ui_tests PRIVATE
                           OVRIN_CORE_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
