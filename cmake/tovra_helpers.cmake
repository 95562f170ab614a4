# tovra_library(NAME SOURCES ... DEPS ...): one static library per folder,
# with the project's warnings. It exposes only its own headers: its include
# root, in the build tree, holds one link to its folder under the folder's
# repository path (include/tovra_state/desktop/state), so a library sees its
# own headers and, through its link dependencies, theirs, and no others.
function(tovra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(include_root ${PROJECT_BINARY_DIR}/include/${name})
  get_filename_component(link_parent ${include_root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${link_parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${include_root}/${folder} SYMBOLIC)
  target_include_directories(${name} PUBLIC ${include_root})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE tovra_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# tovra_test(NAME SOURCES ... DEPS ... [LABELS ...]): one GoogleTest binary,
# registered with CTest by its test names.
# LABELS posix-only: tests of Linux-only facilities (fork/SIGKILL, network
# namespaces, the real cores); not built for Windows at all, and left out of
# the Windows run by that label besides.
# SERIAL: the binary's tests run alone (real processes and ports that a
# fully loaded machine would slow past their bounded waits).
# UNELEVATED: on Windows the binary runs with the plain token of its user
# (tests/support/run_unelevated_win.cpp): its tests take programs from
# folders of their own, which an elevated program does not trust, and Wine
# starts every program elevated.
# RUN_WITH: on Windows, a command of the build machine that runs the test
# under Wine in its stead (it is given the Windows programs to run).
function(tovra_test name)
  cmake_parse_arguments(ARG "SERIAL;UNELEVATED" "" "SOURCES;DEPS;LABELS;RUN_WITH" ${ARGN})
  if(WIN32 AND "posix-only" IN_LIST ARG_LABELS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tovra_test_support GTest::gtest GTest::gmock GTest::gtest_main tovra_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(CMAKE_CROSSCOMPILING)
    # Listing the tests would start Wine once per binary at build time and
    # once per test at run time; one CTest entry per binary (run through
    # CMAKE_CROSSCOMPILING_EMULATOR) keeps the Windows run short.
    set(program ${name})
    if(ARG_RUN_WITH)
      set(program ${ARG_RUN_WITH} $<TARGET_FILE:${name}>)
    endif()
    if(ARG_UNELEVATED AND WIN32)
      set(unelevated run-unelevated)
      if(ARG_RUN_WITH)
        set(unelevated ${ARG_RUN_WITH} $<TARGET_FILE:run-unelevated>)
      endif()
      add_test(NAME ${name} COMMAND ${unelevated} $<TARGET_FILE:${name}> --gtest_color=no)
      add_dependencies(${name} run-unelevated)
    else()
      add_test(NAME ${name} COMMAND ${program} --gtest_color=no)
    endif()
    if(ARG_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
  else()
    set(serial FALSE)
    if(ARG_SERIAL)
      set(serial TRUE)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}" RUN_SERIAL ${serial})
  endif()
endfunction()

# tovra_link_curl(TARGET): libcurl as a private dependency: Debian's OpenSSL
# build on Linux, the cross-built Schannel one for Windows (its CMake
# package, static). That static package names brotlicommon before
# brotlidec, which needs it; the package's list is put in the order the
# linker needs, once for every library that links curl.
function(tovra_link_curl target)
  find_package(CURL CONFIG QUIET)
  if(NOT TARGET CURL::libcurl)
    find_package(CURL REQUIRED)
  endif()
  if(WIN32)
    get_target_property(deps CURL::libcurl INTERFACE_LINK_LIBRARIES)
    set(common_libs ${deps})
    list(FILTER common_libs INCLUDE REGEX "libbrotlicommon")
    if(common_libs)
      list(FILTER deps EXCLUDE REGEX "libbrotlicommon")
      set_target_properties(CURL::libcurl PROPERTIES INTERFACE_LINK_LIBRARIES "${deps};${common_libs}")
    endif()
  endif()
  target_link_libraries(${target} PRIVATE CURL::libcurl)
endfunction()

# tovra_interface_list(TOOL OUT COMMENT): the build tool TOOL (a target of
# this build, run as `TOOL OUT`) writes the file OUT for the interface's unit
# tests in every build, again whenever the tool changes.
function(tovra_interface_list tool out comment)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${tool} ${out}
    DEPENDS ${tool}
    COMMENT "${comment}"
    VERBATIM)
  add_custom_target(${tool}-json ALL DEPENDS ${out})
endfunction()
