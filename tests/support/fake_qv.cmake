# The fake engines behind qv.h (fake_qv/), for tests of the application side. A library of its
# own: it defines the qv_* functions, so it never goes into ovrin_test_support, which tests of
# the real bridge link too.
ovrin_library(ovrin_fake_qv SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_qv/fake_qv.cpp)
target_include_directories(ovrin_fake_qv PUBLIC ${PROJECT_SOURCE_DIR}/tests)
