# Shared build helpers.

# Adds every direct child folder of the current source folder that has a CMakeLists.txt,
# so a new test, simulator or benchmark folder joins the build without editing its parent.
function(nx_add_all_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# nx_library(<target> [LIBS ...]): a static library of the *.cpp files of the current folder.
# Headers are included by their folder below nxlib/src: #include "plt/nx_log.hpp".
function(nx_library target)
  cmake_parse_arguments(A "" "" "LIBS;SOURCES" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/nxlib/src)
  target_link_libraries(${target} PUBLIC ${A_LIBS})
endfunction()

# nx_test(<name> SOURCES ... [LIBS ...] [LABELS ...]): a GoogleTest binary whose cases are
# registered with ctest one by one. Default label: unit.
include(GoogleTest)
function(nx_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/nxlib/src)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # Properties are set by a script of our own that runs after discovery: list values (several
  # labels, several variables) do not survive gtest_discover_tests' PROPERTIES.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    TEST_LIST ${name}_TESTS)
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${name}_props.cmake)
  file(WRITE ${props} "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${A_LABELS}\" TIMEOUT ${A_TIMEOUT}\n"
    "    ENVIRONMENT \"NX_BIN_DIR=${CMAKE_BINARY_DIR}/bin;NX_SOURCE_DIR=${PROJECT_SOURCE_DIR}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

# nx_fuzzer(<name> SOURCES ... [LIBS ...]): a libFuzzer target. With NX_FUZZ (clang) it is a
# real fuzzer; otherwise it is linked with a small driver that replays the target's seed folder
# (tests/data/fuzz/<name>) and feeds it a fixed set of pseudo-random and edge-case buffers, and
# runs as a ctest case (label fuzz).
add_custom_target(fuzz_all)
function(nx_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/nxlib/src)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(NX_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/fuzz_driver.cpp)
    # The target's seed folder, when it has one, is replayed first.
    set(seeds ${PROJECT_SOURCE_DIR}/tests/data/fuzz/${name})
    if(EXISTS ${seeds})
      add_test(NAME fuzz.${name} COMMAND ${name} ${seeds})
    else()
      add_test(NAME fuzz.${name} COMMAND ${name})
    endif()
    set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz;unit" TIMEOUT 120)
  endif()
  add_dependencies(fuzz_all ${name})
endfunction()

# nx_bench(<name> SOURCES ... [LIBS ...]): a benchmark program in bench/ that prints its
# figures; built with the rest, run by scripts/bench, never asserted in tests.
function(nx_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/nxlib/src)
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
endfunction()

# Where the build puts the CAN driver plug-ins it builds (canhw_vbus.so); the default and asan
# presets load plug-ins from here, so nothing needs installing to run build/bin/*.
set(NX_PLUGIN_OUTPUT_DIR ${CMAKE_BINARY_DIR}/lib/canhw)
