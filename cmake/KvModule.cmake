# Common compile settings and helpers shared by every module.

add_compile_options(
  -Wall -Wextra -Wpedantic -Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> -Wcast-align
  -Wformat=2 -Wimplicit-fallthrough -Werror=return-type)

# The debug flavours keep full debug information, compressed: the test binaries each carry their
# own copy of the static libraries, and uncompressed they fill several gigabytes of disk.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

if(KV_SANITIZE)
  # GCC's flow analysis under the sanitizers reports uninitialised reads inside the standard
  # library (std::function in std::regex) that are not there; the release build keeps the warning.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()
# The fuzz flavour: every library carries the fuzzer's coverage hooks and the sanitizers; only the
# fuzz targets link libFuzzer itself (kv_fuzz_target).
if(KV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KV_FUZZ needs clang: configure with the fuzz preset")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Static pieces linked into a module (base library, policy objects, platform layers)
# keep their symbols hidden, so each module carries its own private copy of them.
function(kv_static_library name)
  add_library(${name} STATIC ${ARGN})
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# A shared module that exports exactly the symbols named in its version script.
function(kv_shared_module name version_script)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${version_script})
  target_link_options(${name} PRIVATE -Wl,--version-script=${version_script} -Wl,--exclude-libs,ALL)
  # clang leaves the sanitizer runtime to the executable, so a fuzz build's modules have open ends.
  if(NOT KV_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# A delivered shared module: its objects are built once, for the shared library and, as
# <name>_static, for unit tests that reach its internal functions and test seams. Exported symbols
# carry default visibility (under BUILD_DEFINE) and are named in the version script; SHARED_SOURCES
# go into the shared library only (its load-time entry, say).
function(kv_delivered_module name)
  cmake_parse_arguments(ARG "" "VERSION_SCRIPT;BUILD_DEFINE" "SOURCES;SHARED_SOURCES;LINK" ${ARGN})
  add_library(${name}_objects OBJECT ${ARG_SOURCES})
  set_target_properties(${name}_objects PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${name}_objects PRIVATE ${ARG_BUILD_DEFINE})
  target_include_directories(${name}_objects PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_objects PUBLIC ${ARG_LINK})

  kv_shared_module(${name} ${ARG_VERSION_SCRIPT} $<TARGET_OBJECTS:${name}_objects> ${ARG_SHARED_SOURCES})
  target_compile_definitions(${name} PRIVATE ${ARG_BUILD_DEFINE})
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LINK})

  add_library(${name}_static STATIC)
  target_link_libraries(${name}_static PUBLIC ${name}_objects)
endfunction()

# A GoogleTest executable registered with CTest. The ThreadSanitizer flavour builds and runs
# only the concurrency tests: there the others are defined but left out of the build.
function(kv_test name)
  if(KV_TSAN)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARGN})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# A test of code shared between threads; it runs under every flavour, ThreadSanitizer included.
function(kv_concurrency_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS concurrency)
endfunction()

# A libFuzzer target of the fuzz flavour (fuzz/), with its seed corpus in fuzz/corpus/<name>/ and
# the largest input it is given (MAX_LEN bytes: what its input can be, a datagram or request of
# 65535, a file larger). Every target joins kv_fuzz, which scripts/fuzz.sh builds, and lands in
# <build>/fuzz/bin, from where the script runs each one with the -max_len of its <name>.options.
function(kv_fuzz_target name)
  cmake_parse_arguments(ARG "" "MAX_LEN" "SOURCES;LINK" ${ARGN})
  if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    message(FATAL_ERROR "Fuzz target ${name} has no seed corpus in fuzz/corpus/${name}")
  endif()
  if(NOT ARG_MAX_LEN MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "Fuzz target ${name} needs MAX_LEN, the largest input it reads, in bytes")
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/bin/${name}.options
       CONTENT "[libfuzzer]\nmax_len = ${ARG_MAX_LEN}\n")
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/bin)
  if(NOT TARGET kv_fuzz)
    add_custom_target(kv_fuzz)
  endif()
  add_dependencies(kv_fuzz ${name})
endfunction()
