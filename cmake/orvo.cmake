# Project-wide compile settings for our own targets.

add_library(orvo_warnings INTERFACE)
target_compile_options(orvo_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)
# GCC 12 at -O2/-O3 reports -Wrestrict and -Wmaybe-uninitialized inside
# libstdc++'s own std::string code (GCC bugs 105329 and 105562), which no
# change on our side can silence.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(orvo_warnings INTERFACE -Wno-restrict -Wno-maybe-uninitialized)
endif()

add_library(orvo_sanitize INTERFACE)
if(ORVO_SANITIZE STREQUAL "address")
  target_compile_options(orvo_sanitize INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(orvo_sanitize INTERFACE -fsanitize=address,undefined)
elseif(ORVO_SANITIZE STREQUAL "thread")
  target_compile_options(orvo_sanitize INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(orvo_sanitize INTERFACE -fsanitize=thread)
elseif(NOT ORVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ORVO_SANITIZE must be '', 'address' or 'thread'")
endif()

# orvo_library(NAME SOURCES... [DEPS ...]): a static library of ours, with
# includes from src/ and the project's warnings.
function(orvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} orvo_sanitize PRIVATE orvo_warnings)
endfunction()

# orvo_test(NAME SOURCES... [DEPS ...] [LABELS ...]): a GoogleTest executable
# registered with CTest, one CTest test per GoogleTest test.
#
# Every run of the tool that its tests make through runChild is kept in
# ORVO_CAPTURE_DIR; the fixture "captured_runs" empties that folder before
# the tests and checks every kept run against the record schemas after them
# (tests/schema/CMakeLists.txt), also when ctest runs only some of them.
#
# The properties are set by a script of our own that runs after the
# discovered tests are added: gtest_discover_tests flattens list values in
# its PROPERTIES (two labels, or the variables of ENVIRONMENT, would become
# property names of their own).
function(orvo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                        orvo_warnings orvo_sanitize Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)

  set(environment ORVO_BUILD_DIR=${PROJECT_BINARY_DIR} ORVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}
      ORVO_CAPTURE_DIR=${PROJECT_BINARY_DIR}/captured-runs)
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${properties_file}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES\n"
    "    LABELS [==[${ARG_LABELS}]==]\n"
    "    FIXTURES_REQUIRED captured_runs\n"
    "    ENVIRONMENT [==[${environment}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endfunction()
