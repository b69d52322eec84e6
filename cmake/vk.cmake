# Shared build rules: warnings, sanitizers and the helpers every folder uses.

set(VK_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(VK_WERROR)
  list(APPEND VK_WARNINGS -Werror)
endif()

option(VK_FUZZ "Build libFuzzer binaries (clang); the libraries get coverage instrumentation" OFF)
if(VK_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(VK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# lld links the ~120 test and fuzz executables several times faster than the default linker; both compilers take it.
find_program(VK_LLD ld.lld)
if(VK_LLD)
  add_link_options(-fuse-ld=lld)
endif()

find_program(VK_CCACHE ccache)
if(VK_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VK_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${VK_CCACHE})
endif()

# vk_library(<name> SOURCES <files...> [DEPS <targets...>])
# A static library of one folder; the repository root is the include root.
function(vk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    return()  # a folder whose first file has not landed yet
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VK_WARNINGS})
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

# Every suite's translation units share one precompiled header (GoogleTest and the standard headers the tests use),
# built once per configuration. Set CMAKE_DISABLE_PRECOMPILE_HEADERS=ON to build without it.
function(vk_test_pch)
  if(TARGET vk_test_pch)
    return()
  endif()
  add_library(vk_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  vk_test_flags(vk_test_pch)
  target_link_libraries(vk_test_pch PRIVATE GTest::gtest)
  # Compiled as the suites' executables are (position-independent executable code), or the header would not fit.
  set_property(TARGET vk_test_pch PROPERTY POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(vk_test_pch PRIVATE -fPIE)
  target_precompile_headers(vk_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <cstdint> <cstring> <functional> <map> <memory> <mutex> <string>
    <thread> <vector>)
endfunction()

function(vk_test_flags target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # GoogleTest's assertion macros expand to if/else, so an unbraced assertion under an if warns spuriously.
  target_compile_options(${target} PRIVATE ${VK_WARNINGS} -Wno-dangling-else)
endfunction()

# vk_test(<name> [NO_THREADS] SOURCES <files...> [DEPS <targets...>])
# One GoogleTest executable per folder; each test case is registered with CTest.
# A suite is threaded unless it says NO_THREADS: nearly every suite starts threads, if only through the kernel
# stand-in's deferred-call and work-item threads. CI builds the threaded suites with ThreadSanitizer as well and
# runs each whole: the threaded_suites target builds them, <build>/threaded_suites.txt lists their binaries, and
# their CTest cases carry the label "threaded". Say NO_THREADS only of a suite that starts no thread at all.
function(vk_test name)
  cmake_parse_arguments(A "NO_THREADS" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  vk_test_flags(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  vk_test_pch()
  target_precompile_headers(${name} REUSE_FROM vk_test_pch)
  set(properties TIMEOUT 300)
  if(NOT A_NO_THREADS)
    set_property(GLOBAL APPEND PROPERTY VK_THREADED_SUITES ${name})
    list(APPEND properties LABELS threaded)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${properties})
endfunction()

# After every folder is in: the threaded suites as one target and one list of binaries (read by scripts/test.sh).
function(vk_threaded_suites)
  get_property(suites GLOBAL PROPERTY VK_THREADED_SUITES)
  add_custom_target(threaded_suites)
  set(binaries "")
  foreach(suite IN LISTS suites)
    add_dependencies(threaded_suites ${suite})
    string(APPEND binaries "$<TARGET_FILE:${suite}>\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/threaded_suites.txt CONTENT "${binaries}")
endfunction()
