ovrin_test(core_config_tests LABEL unit
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/stream_params_test.cpp
           LIBS ovrin_core ovrin_test_support Threads::Threads)
target_compile_definitions(core_config_tests PRIVATE
                           OVRIN_CORE_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
