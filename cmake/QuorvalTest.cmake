# quorval_test(NAME name LABELS unit|netns|gui|interop SOURCES ... LIBS ... [TIMEOUT s])
# Builds a GoogleTest program and registers its tests with CTest under the given labels.
include(GoogleTest)
function(quorval_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    QUORVAL_SHARED_DIR="${QUORVAL_SHARED_DIR}"
    QUORVAL_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QUORVAL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
