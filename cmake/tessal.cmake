# Shared build conventions: one library per source directory, one test executable per test
# directory, the same warning set everywhere.

# tessal_platform_sources(<list>)
# A platform's half of the platform layer sits beside the other as x_linux.cc and x_windows.cc;
# each build keeps only its own.
function(tessal_platform_sources var)
  if(WIN32)
    list(FILTER ${var} EXCLUDE REGEX "_linux(_test)?\\.cc$")
  else()
    list(FILTER ${var} EXCLUDE REGEX "_windows(_test)?\\.cc$")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

function(tessal_warnings target)
  # g++ 12 with optimisation, after inlining a coroutine frame's allocation, reports Asio's
  # frame-specific operator delete as mismatched with the operator new it uses; it is not, and a
  # real mismatch is still caught by AddressSanitizer at run time. Off here, for every target, and
  # nowhere else (the benchmarks' replaced operator new and delete pair malloc with free too).
  # g++ before 13 at -O3 reports an overlapping copy inside libstdc++'s own
  # `"literal" + std::string` (the string's insert at position 0); no code of ours copies there,
  # and overlapping copies of our own are still caught by AddressSanitizer at run time.
  set(gnu_before_13 "$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>")
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
                                           $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
                                           $<${gnu_before_13}:-Wno-restrict>
                                           -Wnon-virtual-dtor)
  if(TESSAL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# tessal_library(<name> DEPS <targets...>)
# Builds every .cc file of the calling directory into the static library <name>. Headers are
# included as "corvan/core/x.h" from the src/ root.
function(tessal_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  tessal_platform_sources(sources)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    tessal_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tessal_tests(<name> DEPS <targets...>)
# Builds every *_test.cc file of the calling directory into one GoogleTest executable and
# registers its tests with CTest.
function(tessal_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  tessal_platform_sources(sources)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tessal_test_support GTest::gmock GTest::gtest_main)
  tessal_warnings(${name})
  # Under an emulator the tests are told so: where the emulator, not the code, falls short of the
  # kernel (a short socket option, say), a test skips with the reason instead of failing.
  set(emulated "")
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
    get_filename_component(emulator ${emulator} NAME)
    set(emulated PROPERTIES ENVIRONMENT TESSAL_TEST_EMULATOR=${emulator})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${emulated})
endfunction()

# tessal_launch_path(<var> <target>)
# Sets <var> to a path a test can execv to start the program <target>: the program itself, or,
# when cross compiling, a generated script that runs it through the emulator (without the
# kernel's binfmt support a foreign binary cannot be started directly). The script execs, so the
# started process keeps its pid and receives the signals sent to it.
function(tessal_launch_path var target)
  if(NOT (CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR))
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(launcher ${CMAKE_CURRENT_BINARY_DIR}/${target}-emulated)
  set(command "")
  foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR ITEMS "$<TARGET_FILE:${target}>")
    string(APPEND command " '${word}'")
  endforeach()
  file(GENERATE OUTPUT ${launcher} CONTENT "#!/bin/sh\nexec${command} \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
  set(${var} ${launcher} PARENT_SCOPE)
endfunction()
