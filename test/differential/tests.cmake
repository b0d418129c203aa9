# Differential and model-based SQL tests: one program, through the public C interface of the
# shared library only; every GoogleTest case becomes a CTest test.
file(GLOB differential_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/test/differential/*_test.cpp)
if(differential_tests)
  add_executable(differential_tests ${differential_tests})
  target_link_libraries(differential_tests PRIVATE tavrin3 GTest::gtest GTest::gtest_main)
  target_compile_options(differential_tests PRIVATE ${TAVRIN_WARNINGS})
  target_include_directories(differential_tests PRIVATE ${CMAKE_SOURCE_DIR})
  gtest_discover_tests(differential_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600 WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
