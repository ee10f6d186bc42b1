# Each library sees only the headers of what it links. A library's headers
# are reached through an include folder of its own in the build tree, holding
# one link to the library's source folder under the path the code writes
# (`#include "mtp/device.hpp"` finds core/src/mtp only through korvel_mtp's
# folder). Including a header of a library one does not link fails to
# compile, so the layers below hold by construction.
#
# korvel_include_view(TARGET SCOPE ROOT DIR): gives TARGET the include folder
# in which DIR appears at its path relative to ROOT.
function(korvel_include_view target scope root dir)
  file(RELATIVE_PATH rel ${root} ${dir})
  if(rel STREQUAL "")
    target_include_directories(${target} ${scope} ${dir})
    return()
  endif()
  set(view ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(parent ${view}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${view}/${rel})
    file(CREATE_LINK ${dir} ${view}/${rel} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${view})
endfunction()

# korvel_product_warnings(): every target this folder defines from here on is
# product code, built under the stricter warnings (KORVEL_PRODUCT_WARNINGS).
macro(korvel_product_warnings)
  add_compile_options(${KORVEL_PRODUCT_WARNINGS})
endmacro()

# Precompiled headers for the tests. Parsing GoogleTest, gmock and
# nlohmann-json again for each test file was a good part of a test build;
# they are now parsed once per tree, into one header that every test program
# reuses (they share their flags). Every test includes GoogleTest, which
# brings these standard headers anyway, so the header changes what no test
# sees. Product code gets none: a standard header it does not include can
# change which function an unqualified call finds (std::quoted against our
# own quoted(), for one).
#
# korvel_pch_target(DEPS...): the object library that owns the header; call
# it in the folder of the tests. korvel_use_pch(TARGET): TARGET compiles
# with it, when KORVEL_PCH is on.
set(KORVEL_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)

function(korvel_pch_target)
  if(NOT KORVEL_PCH)
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/pch/tests.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Owns the tests' precompiled header (cmake/korvel.cmake).\n")
  endif()
  add_library(korvel_pch_tests OBJECT ${src})
  target_link_libraries(korvel_pch_tests PRIVATE ${ARGN})
  # Some tests get -pthread from a library's flags (pango's), and clang
  # takes a header only with the same setting: all of them compile with it.
  target_compile_options(korvel_pch_tests PRIVATE -pthread)
  target_precompile_headers(korvel_pch_tests PRIVATE ${KORVEL_PCH_TEST_HEADERS})
endfunction()

function(korvel_use_pch target)
  if(KORVEL_PCH AND TARGET korvel_pch_tests)
    target_compile_options(${target} PRIVATE -pthread)
    target_precompile_headers(${target} REUSE_FROM korvel_pch_tests)
  endif()
endfunction()

# korvel_area(NAME DIR [DEPS ...]): a static library of every .cpp below DIR,
# whose headers are included by their path from KORVEL_INCLUDE_ROOT (set by
# the folder's CMakeLists.txt). An area with no sources yet becomes an
# interface library, so dependents link.
function(korvel_area name dir)
  get_filename_component(dir ${dir} ABSOLUTE)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${ARGN})
    korvel_include_view(${name} PUBLIC ${KORVEL_INCLUDE_ROOT} ${dir})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARGN})
    korvel_include_view(${name} INTERFACE ${KORVEL_INCLUDE_ROOT} ${dir})
  endif()
endfunction()

# korvel_leaf(TARGET DIR): a program (test, benchmark, fuzz target) that
# includes its own folder's headers by their path from the project root.
function(korvel_leaf target dir)
  get_filename_component(dir ${dir} ABSOLUTE)
  korvel_include_view(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${dir})
endfunction()

# korvel_test(NAME DIR LIBS...): one GoogleTest executable of every .cpp in DIR.
function(korvel_test name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  korvel_leaf(${name} ${dir})
  korvel_use_pch(${name})
  target_compile_definitions(${name} PRIVATE
    KORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KORVEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # LP_NUM_THREADS=0: Mesa's software rasteriser draws on the calling thread.
  # Its worker threads outlive the GL tests' last frame, and the leak
  # checker, which stops every thread at exit, now and then crashes on one
  # that is only starting or ending (seen under load on two cores). The
  # pictures are the same either way.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KORVEL_BINARY_DIR=${PROJECT_BINARY_DIR}"
               ENVIRONMENT_MODIFICATION "LP_NUM_THREADS=set:0")
endfunction()

# korvel_test_cost(TEST COST): the discovered test TEST gets ctest's COST
# property, so a long test starts first and runs beside the others instead of
# at the end alone (ctest goes by measured times once it has any). Call it
# after the korvel_test that defines TEST.
function(korvel_test_cost test cost)
  string(MAKE_C_IDENTIFIER "${test}" id)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/cost_${id}.cmake)
  file(WRITE ${file} "set_tests_properties([==[${test}]==] PROPERTIES COST ${cost})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# korvel_fuzz_coverage(TARGETS...): the fuzz targets TARGETS, and every
# library of this project they link, directly or through another, compile
# with the coverage libFuzzer steers by. Nothing else does: in the tests'
# tree (where CI builds its fuzz targets) the tests, the toolkit and the
# explorer keep their plain ASan code, which the coverage would make a third
# slower to compile and to run.
function(korvel_fuzz_coverage)
  set(seen "")
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo t)
    # A library linked from another folder is written NAME::@(folder).
    string(REGEX REPLACE "::@.*$" "" t "${t}")
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(imported ${t} IMPORTED)
    get_target_property(aliased ${t} ALIASED_TARGET)
    if(imported OR aliased)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      target_compile_options(${t} PRIVATE -fsanitize=fuzzer-no-link)
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(libs)
        list(APPEND todo ${libs})
      endif()
    endif()
    get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    if(libs)
      list(APPEND todo ${libs})
    endif()
  endwhile()
endfunction()
