# Helpers that keep the per-folder CMake files to one line per target.

# qb_add_layer(<name> [DEPS <targets>...])
# A platform stand-in: Platform/<name>/*.cpp built as one shared library with
# Platform/<name>/include as its public header folder. A layer with no sources
# yet is skipped, so a new layer can be listed before it exists.
function(qb_add_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/Platform/${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(NOT srcs)
    return()
  endif()
  add_library(${name} SHARED ${srcs})
  target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY QB_LAYERS ${name})
endfunction()

# qb_add_tests(<dir under tests/> <libraries>...)
# Every tests/<dir>/*.cpp goes into one GoogleTest program named after the folder,
# linked with the shared test helpers (tests/Support).
function(qb_add_tests dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  foreach(lib ${ARGN})
    if(NOT TARGET ${lib})
      return()
    endif()
  endforeach()
  string(REPLACE "/" "_" exe "test_${dir}")
  add_executable(${exe} ${srcs})
  target_link_libraries(${exe} PRIVATE ${ARGN} QBTestSupport GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${exe} PRIVATE QB_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
  include(GoogleTest)
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "QB_TEST_FIXTURES=${CMAKE_SOURCE_DIR}/tests/fixtures")
endfunction()
