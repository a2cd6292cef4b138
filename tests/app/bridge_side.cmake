# The application side of qv.h (documents, platform hooks, host back-end adapter), tested against
# the fake engines of tests/support.
ovrin_test(app_bridge_tests
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/documents_test.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/host_backend_test.cpp
           LIBS ovrin_app ovrin_fake_qv)
# The viewer session driver, against the same fake.
ovrin_test(app_viewer_driver_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_driver_test.cpp
           LIBS ovrin_app ovrin_fake_qv ovrin_test_support)
