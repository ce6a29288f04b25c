# Helpers that keep the per-folder CMake files to one line per target.

# qb_add_layer(<name> [DEPS <targets>...])
# A platform stand-in: Platform/<name>/*.cpp built as one shared library with
# Platform/<name>/include as its public header folder, linking DEPS publicly:
# its users reach those layers' headers too. A layer with no sources yet is
# skipped, so a new layer can be listed before it exists. The layering test
# (Tools/qblayers) holds its includes to DEPS and what they reach.
# An outside library among the DEPS that is in QB_OPENED_LIBRARIES gives
# the layer its headers only: the layer opens it at its first use
# (Kelvane/KRLazyLibrary.h) instead of linking it.
function(qb_add_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY QB_LAYER_NAMES ${name})
  set(dir ${CMAKE_SOURCE_DIR}/Platform/${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  # Frameworks/<name>/ holds libraries of their own, loaded at run time.
  list(FILTER srcs EXCLUDE REGEX "/Platform/${name}/Frameworks/")
  if(NOT srcs)
    return()
  endif()
  add_library(${name} SHARED ${srcs})
  target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir})
  foreach(dep ${ARG_DEPS})
    if(dep IN_LIST QB_OPENED_LIBRARIES)
      target_include_directories(${name} SYSTEM PUBLIC $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
    else()
      target_link_libraries(${name} PUBLIC ${dep})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QB_LAYERS ${name})
endfunction()

# qb_add_subsystem(<name> [ON <subsystems>...] [PLATFORM <layers>...])
# A subsystem of the Quaybell library: Source/<name>/*.cpp built as the object
# library Quaybell_<name>, which links the subsystems it sits on and the
# platform layers it names. The subsystems must be declared before it, so they
# form one order, lowest first, and a subsystem reaches everything below it,
# and the layers those name, through the ones it sits on. A subsystem whose
# folder has no sources yet is skipped: one that sits on it sits on what it
# would have sat on.
function(qb_add_subsystem name)
  cmake_parse_arguments(ARG "" "" "ON;PLATFORM" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qb_add_subsystem(${name}): unexpected ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  get_property(declared GLOBAL PROPERTY QB_SUBSYSTEMS)
  if(name IN_LIST declared)
    message(FATAL_ERROR "Subsystem ${name} is declared twice")
  endif()
  set(below)
  foreach(dep ${ARG_ON})
    if(NOT dep IN_LIST declared)
      message(FATAL_ERROR "Subsystem ${name} sits on ${dep}, which is not declared before it")
    endif()
    get_property(targets GLOBAL PROPERTY QB_SUBSYSTEM_TARGETS_${dep})
    list(APPEND below ${targets})
  endforeach()
  get_property(layerNames GLOBAL PROPERTY QB_LAYER_NAMES)
  foreach(layer ${ARG_PLATFORM})
    if(NOT layer IN_LIST layerNames)
      message(FATAL_ERROR "Subsystem ${name} uses ${layer}, which is no platform layer (qb_add_layer)")
    endif()
    if(TARGET ${layer})
      list(APPEND below ${layer})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES below)
  set_property(GLOBAL APPEND PROPERTY QB_SUBSYSTEMS ${name})

  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Source/${name}/*.cpp)
  if(NOT srcs)
    set_property(GLOBAL PROPERTY QB_SUBSYSTEM_TARGETS_${name} ${below})
    return()
  endif()
  add_library(Quaybell_${name} OBJECT ${srcs})
  target_include_directories(Quaybell_${name} PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/Source)
  target_link_libraries(Quaybell_${name} PUBLIC ${below})
  set_property(GLOBAL PROPERTY QB_SUBSYSTEM_TARGETS_${name} Quaybell_${name})
  set_property(GLOBAL APPEND PROPERTY QB_SUBSYSTEM_LIBRARIES Quaybell_${name})
endfunction()

# qb_subsystem_links(<name> <libraries>...)
# Outside libraries (besides the platform layers) that a subsystem's code
# calls, such as SQLite: linked to its object library and, through the
# property QB_SUBSYSTEM_EXTERNALS, to libQuaybell.so and QuaybellForTests,
# which are made of the objects. Nothing for a subsystem without sources.
function(qb_subsystem_links name)
  if(NOT TARGET Quaybell_${name})
    return()
  endif()
  target_link_libraries(Quaybell_${name} PUBLIC ${ARGN})
  set_property(GLOBAL APPEND PROPERTY QB_SUBSYSTEM_EXTERNALS ${ARGN})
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
  # A program on the static test library gets a main that installs the
  # library's bodies first (tests/Support/Main): a subsystem's own program
  # those of its layer and the ones below it, any other program (and the
  # subsystems named in QB_TESTS_WITH_EVERY_BODY) all of them.
  # The others get one that runs a test role or the tests.
  set(main QBPlainTestMain)
  if("QuaybellForTests" IN_LIST ARGN)
    set(main QBTestMain)
    if(dir MATCHES "^Source/([^/]+)$" AND NOT CMAKE_MATCH_1 IN_LIST QB_TESTS_WITH_EVERY_BODY)
      qb_layer_test_main(${exe} ${CMAKE_MATCH_1})
      set(main)
    endif()
  endif()
  # The outside libraries that the layers open at first use are linked to
  # every test program, as they were before the layers opened them, for the
  # tests that call them directly.
  target_link_libraries(${exe} PRIVATE ${ARGN} QBTestSupport GTest::gtest ${main} GTest::gmock ${QB_OPENED_LIBRARIES})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${exe} PRIVATE QB_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
  include(GoogleTest)
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "QB_TEST_FIXTURES=${CMAKE_SOURCE_DIR}/tests/fixtures")
endfunction()

# qb_layer_test_main(<program> <subsystem>)
# Adds to a subsystem's own test program the main that installs the bodies
# of the subsystems declared up to and including it, in their order.
function(qb_layer_test_main exe subsystem)
  get_property(subsystems GLOBAL PROPERTY QB_SUBSYSTEMS)
  set(includes "")
  set(calls "")
  foreach(s ${subsystems})
    if(EXISTS ${CMAKE_SOURCE_DIR}/Source/${s}/QBBodies.h)
      file(STRINGS ${CMAKE_SOURCE_DIR}/Source/${s}/QBBodies.h declaration REGEX "^void install[A-Za-z]*Bodies[(][)];")
      string(REGEX MATCH "install[A-Za-z]*Bodies" function "${declaration}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Source/${s}/QBBodies.h)
      string(APPEND includes "#include \"${s}/QBBodies.h\"\n")
      string(APPEND calls "  Quaybell::Installation::${function}();\n")
    endif()
    if(s STREQUAL subsystem)
      break()
    endif()
  endforeach()
  set(QB_TEST_MAIN_INCLUDES "${includes}")
  set(QB_TEST_MAIN_CALLS "${calls}")
  set(generated ${CMAKE_BINARY_DIR}/tests/main/${exe}.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/tests/Support/Main/QBLayerTestMain.cpp.in ${generated} @ONLY)
  target_sources(${exe} PRIVATE ${generated})
endfunction()
