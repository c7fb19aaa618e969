# Shared build settings for every component.

set(VELBROOK_WARNINGS -Wall -Wextra)
# GCC 12 at -O3 reports std::string assignments of short literals and designated
# initializers of records with strings as overlapping copies and uninitialized reads
# (fixed in GCC 13); only those two checks are turned off there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND CMAKE_BUILD_TYPE STREQUAL "Release")
  list(APPEND VELBROOK_WARNINGS -Wno-restrict -Wno-maybe-uninitialized)
endif()

# The fuzz build (clang) is a sanitizer build whose libraries are also instrumented for
# libFuzzer's coverage; only the fuzz targets link libFuzzer itself.
# UBSan's vptr check (a type-hash lookup at every member call and cast of a polymorphic
# object) costs about a third of the compile time; ASan still catches access to freed or
# foreign memory through a wrong object.
if(VELBROOK_SANITIZE OR VELBROOK_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
  # clang 14 cannot emit the function-type check (of calls through function pointers)
  # for coroutines of templates: "Cannot represent a difference across sections".
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fno-sanitize=function)
    add_link_options(-fno-sanitize=function)
  endif()
  # GCC says __SANITIZE_ADDRESS__ and clang __has_feature(address_sanitizer): one name for
  # the code that must know.
  add_compile_definitions(VELBROOK_ASAN=1)
  if(VELBROOK_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
  # Instrumented code at -O2 with full debug info takes more than twice as long to compile
  # as at -O1 with line tables, which is what sanitizer reports need.
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  endforeach()
endif()
# The test programs' own sources (assertion macros, fixtures) compile a third faster
# unoptimised under the sanitizers; the code they exercise stays at -O1.
set(VELBROOK_TEST_OPTIONS)
if(VELBROOK_SANITIZE)
  set(VELBROOK_TEST_OPTIONS -O0)
endif()
# Under the sanitizers, -O1 code runs about a third faster than -O0 code but takes
# two thirds longer to compile. Libraries stay at -O1 where their tests compute: the
# base library, the sync tree (its end-to-end cases move thousands of files) and the
# desktop's pixel loops. The other components' tests mostly wait on children, sockets and
# timers, so their libraries compile at -O0. A component listed here takes those under
# it too.
set(VELBROOK_OPTIMIZED_COMPONENTS base sync screenshare/desktop)

function(velbrook_library_options name)
  if(NOT VELBROOK_SANITIZE)
    return()
  endif()
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(component ${VELBROOK_OPTIMIZED_COMPONENTS})
    if(dir STREQUAL component OR dir MATCHES "^${component}/")
      return()
    endif()
  endforeach()
  target_compile_options(${name} PRIVATE -O0)
endfunction()

# ccache, when installed, serves unchanged files from its cache; paths are taken relative
# to the source folder so that several checkouts of the tree share one cache.
find_program(VELBROOK_CCACHE ccache)
if(VELBROOK_CCACHE)
  foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${VELBROOK_CCACHE})
  endforeach()
endif()

# mold, when installed, links the many test binaries several times faster than ld.bfd.
find_program(VELBROOK_MOLD mold)
if(VELBROOK_MOLD AND ((CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12.1) OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  add_link_options(-fuse-ld=mold)
endif()

# Unity builds compile a target's sources eight at a time, so the headers they share are
# parsed once per batch. Xlib's macros (Bool, Status, None, True) would reach the files
# after it in a batch: a source that includes an X11 header is compiled on its own.
if(VELBROOK_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()

function(velbrook_unity_exclusions)
  if(NOT VELBROOK_UNITY)
    return()
  endif()
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE)
    if(abs MATCHES "\\.cc$" AND EXISTS ${abs})
      file(STRINGS ${abs} x11 REGEX "^#include <X11/" LIMIT_COUNT 1)
      if(x11)
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

# velbrook_library(name SOURCES ... [DEPS ...])
# One static library per component; its headers are included as "<component path>/x.h".
function(velbrook_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  velbrook_unity_exclusions(${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VELBROOK_WARNINGS})
  velbrook_library_options(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The headers that nearly every test, benchmark and program parses, precompiled once for
# all test binaries (GCC falls back to the plain headers where a binary's flags differ).
set(VELBROOK_PCH_HEADERS
  <google/protobuf/message_lite.h> <nlohmann/json.hpp> <fmt/format.h>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
  <utility> <vector>)
set(VELBROOK_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> ${VELBROOK_PCH_HEADERS})

# velbrook_shared_pch(target kind)
# Makes target use the precompiled header of its kind: "test" (GoogleTest and the common
# headers) or "program" (the common headers alone). Both are compiled with the flags of
# the test sources, which programs and benchmarks share. Libraries take none: at -O1
# their time goes to instantiation and code generation, which a precompiled header
# does not save.
function(velbrook_shared_pch target kind)
  set(pch velbrook_${kind}_pch)
  if(NOT TARGET ${pch})
    set(src ${CMAKE_BINARY_DIR}/${pch}.cc)
    if(NOT EXISTS ${src})
      file(WRITE ${src} "// A precompiled header shared by several binaries is built here.\n")
    endif()
    add_library(${pch} STATIC ${src})
    target_compile_options(${pch} PRIVATE ${VELBROOK_WARNINGS} ${VELBROOK_TEST_OPTIONS})
    target_link_libraries(${pch} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    if(kind STREQUAL "test")
      target_link_libraries(${pch} PRIVATE GTest::gtest GTest::gmock)
      target_precompile_headers(${pch} PRIVATE ${VELBROOK_TEST_PCH_HEADERS})
    else()
      target_compile_options(${pch} PRIVATE -pthread)
      target_precompile_headers(${pch} PRIVATE ${VELBROOK_PCH_HEADERS})
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

# Programs, benchmarks and fuzz targets take the "program" header only in the batch build
# (CI), where it saves about two fifths of their compile time; the normal build compiles
# them without it, so that each of their files still builds with its own includes alone.
# They compile with -pthread, as the GTK programs' flags do, since the header must match.
function(velbrook_program_pch target)
  if(VELBROOK_UNITY)
    target_compile_options(${target} PRIVATE -pthread)
    velbrook_shared_pch(${target} program)
  endif()
endfunction()

# velbrook_test(name SOURCES ... [DEPS ...] [LOCK resource] [PROCESSORS n] [COST s])
# A GoogleTest binary registered with CTest, one test per case. Cases of binaries that
# name the same LOCK never run at the same time (fixed ports and the like); a case that
# keeps several processes busy (two daemons and a client) takes PROCESSORS of ctest's -j
# slots, so a small machine runs fewer of them at once. COST, about the seconds of the
# binary's longest case, starts its cases first in a fresh build folder (ctest learns
# the times after the first run), so a long case does not run alone at the end.
function(velbrook_test name)
  cmake_parse_arguments(ARG "" "LOCK;PROCESSORS;COST" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  velbrook_unity_exclusions(${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELBROOK_WARNINGS} ${VELBROOK_TEST_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock fmt::fmt
                        Threads::Threads)
  velbrook_shared_pch(${name} test)
  include(GoogleTest)
  set(props TIMEOUT 300)
  if(ARG_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_LOCK})
  endif()
  if(ARG_PROCESSORS)
    list(APPEND props PROCESSORS ${ARG_PROCESSORS})
  endif()
  if(ARG_COST)
    list(APPEND props COST ${ARG_COST})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# velbrook_bench(name SOURCES ... [DEPS ...])
# A Google Benchmark binary; not part of ctest.
function(velbrook_bench name)
  if(NOT VELBROOK_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  velbrook_unity_exclusions(${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELBROOK_WARNINGS} ${VELBROOK_TEST_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  velbrook_program_pch(${name})
endfunction()

# velbrook_program(name SOURCES ... [DEPS ...])
function(velbrook_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  velbrook_unity_exclusions(${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELBROOK_WARNINGS} ${VELBROOK_TEST_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  velbrook_program_pch(${name})
endfunction()

# The team that the suite's identity notes name: a deployment setting, ten characters.
set(VELBROOK_TEAM "VLBRK7Q2MZ" CACHE STRING "Code-signing team of the suite's programs")

# velbrook_identity(target identifier [team])
# Links the identity note {"identifier":"…","team":"…"} into target; the team defaults
# to VELBROOK_TEAM.
function(velbrook_identity target identifier)
  set(team ${VELBROOK_TEAM})
  if(ARGC GREATER 2)
    set(team ${ARGV2})
  endif()
  target_link_options(${target} PRIVATE
    "SHELL:-Xlinker '--package-metadata={\"identifier\":\"${identifier}\",\"team\":\"${team}\"}'")
endfunction()

# velbrook_fuzz(name SOURCES ... [DEPS ...])
# A fuzz target: its sources define LLVMFuzzerTestOneInput, and its seed inputs live in
# fuzz/corpus/<name>/ beside the component. With VELBROOK_FUZZ it is a libFuzzer binary
# (scripts/fuzz.sh runs it); otherwise it is linked with the replay main of base/fuzz.
# Either way a ctest "<name>_corpus" runs every seed input through it once.
function(velbrook_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  add_executable(${name} ${ARG_SOURCES})
  velbrook_unity_exclusions(${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELBROOK_WARNINGS} ${VELBROOK_TEST_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} fuzzpeer Threads::Threads)
  velbrook_program_pch(${name})
  if(VELBROOK_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${name}_corpus COMMAND ${name} -runs=0 ${corpus})
  else()
    target_link_libraries(${name} PRIVATE fuzzreplay)
    add_test(NAME ${name}_corpus COMMAND ${name} ${corpus})
  endif()
  set_tests_properties(${name}_corpus PROPERTIES TIMEOUT 120)
  set_property(GLOBAL APPEND PROPERTY VELBROOK_FUZZ_LIST "${name} $<TARGET_FILE:${name}> ${corpus}\n")
endfunction()
