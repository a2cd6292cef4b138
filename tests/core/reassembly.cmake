ovrin_test(core_reassembly_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/reassembly_test.cpp LIBS ovrin_core)
