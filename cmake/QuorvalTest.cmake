# SPDX-License-Identifier: GPL-3.0-or-later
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
    QUORVAL_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/tests/testdata"
    QUORVAL_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QUORVAL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  list(GET T_LABELS 0 first_label)
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${first_label}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests cannot carry a list-valued property; further labels are set
  # by a file that CTest reads after the discovered tests.
  list(LENGTH T_LABELS label_count)
  if(label_count GREATER 1)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()
