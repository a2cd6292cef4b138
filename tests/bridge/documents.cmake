ovrin_test(bridge_documents_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/documents_test.cpp
           LIBS ovrin_bridge)
