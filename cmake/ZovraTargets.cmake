# One static library per top-level folder, built from every source in it.
# Platform substitutes (*_linux.cpp) are ordinary sources here; a port
# swaps them for its own.
set(ZOVRA_WARNINGS -Wall -Wextra -Werror -Wno-deprecated-declarations)
# Test code is built for a short build, not for speed: the code it tests
# keeps the build type's optimisation in the libraries, and -Og keeps the
# tests' own loops quick at little more than half the compile time of -O2.
set(ZOVRA_TEST_OPTIONS ${ZOVRA_WARNINGS} $<$<NOT:$<CONFIG:Debug>>:-Og>)

# SOURCES: only these files of the folder; EXCLUDE: every file but these
# (a folder whose client-side part is a library of its own).
function(zovra_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES;EXCLUDE" ${ARGN})
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  else()
    # Subsystem subfolders join the library; main/ holds a program's entry.
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/main/")
    foreach(excluded ${ARG_EXCLUDE})
      list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
    endforeach()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZOVRA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# One test binary per folder of tests/, every *Test.cpp in it. The suites
# PAM_SUITES names run one at a time: pam_wrapper copies its services to
# /tmp under one-character names, and processes that start together race
# for a name and remove each other's copy.
function(zovra_test_folder folder)
  cmake_parse_arguments(ARG "" "" "DEPS;PAM_SUITES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  set(target ${folder}_tests)
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${ZOVRA_TEST_OPTIONS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} zovra_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set(discovery ${target} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} DISCOVERY_TIMEOUT 60)
  set(environment ENVIRONMENT "ZOVRA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(NOT ARG_PAM_SUITES)
    gtest_discover_tests(${discovery} PROPERTIES ${environment})
    return()
  endif()
  list(TRANSFORM ARG_PAM_SUITES APPEND ".*")
  list(JOIN ARG_PAM_SUITES ":" pam_filter)
  gtest_discover_tests(${discovery} TEST_FILTER "-${pam_filter}" PROPERTIES ${environment})
  gtest_discover_tests(${discovery} TEST_FILTER "${pam_filter}" PROPERTIES ${environment} RESOURCE_LOCK pam_wrapper)
endfunction()

# zovra_built_files(target NAME=path ...): names files of the build folder
# (a path or $<TARGET_FILE:...>) to a test or benchmark relative to that
# folder; builtPath() joins them at run time. No absolute path is compiled
# in, so the shared compiler cache serves every clone of the tree.
function(zovra_built_files target)
  foreach(definition ${ARGN})
    string(FIND "${definition}" "=" at)
    string(SUBSTRING "${definition}" 0 ${at} name)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${definition}" ${at} -1 file)
    target_compile_definitions(${target} PRIVATE
      "${name}=\"$<PATH:RELATIVE_PATH,${file},${PROJECT_BINARY_DIR}>\"")
  endforeach()
endfunction()

function(zovra_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name}_bench ${CMAKE_CURRENT_SOURCE_DIR}/${name}_bench.cpp)
  target_compile_options(${name}_bench PRIVATE ${ZOVRA_WARNINGS})
  # zovra_test_support finds the shipped files and the built programs.
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} zovra_test_support benchmark::benchmark
                        benchmark::benchmark_main)
endfunction()

function(zovra_fuzz name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name}_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cpp)
  target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name}_fuzz PRIVATE ${ARG_DEPS})
endfunction()
