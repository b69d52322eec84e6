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

# The calls a suite's code makes on the host's clock that the kernel stand-in checks on the simulated clock.
# (Not clock_gettime itself: the sanitizers' runtimes call it from inside, on any thread.)
set(VK_HOST_CLOCK_CALLS nanosleep clock_nanosleep usleep sleep pthread_cond_timedwait pthread_cond_clockwait
    _ZNSt6chrono3_V212steady_clock3nowEv _ZNSt6chrono3_V212system_clock3nowEv)

# vk_test(<name> [NO_THREADS] [CLOCK_CHECKED] SOURCES <files...> [DEPS <targets...>])
# One GoogleTest executable per folder; each test case is registered with CTest.
# CLOCK_CHECKED: on the simulated clock, a sleep or a timed wait on the host's clock by a thread that takes part in
# simulated time, a read of the host's clock by such a thread (but the first), and a thread the kernel stand-in did
# not know before it called in stop the suite with a message naming the call or the thread
# (platform/kernel/host_clock_guard.cpp): the linker sends the suite's calls through the stand-in's checks.
# A suite is threaded unless it says NO_THREADS: nearly every suite starts threads, if only through the kernel
# stand-in's deferred-call and work-item threads. CI builds the threaded suites with ThreadSanitizer as well and
# runs each whole: the threaded_suites target builds them, <build>/threaded_suites.txt lists their binaries, and
# their CTest cases carry the label "threaded". Say NO_THREADS only of a suite that starts no thread at all.
function(vk_test name)
  cmake_parse_arguments(A "NO_THREADS;CLOCK_CHECKED" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  vk_test_flags(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(A_CLOCK_CHECKED)
    list(TRANSFORM VK_HOST_CLOCK_CALLS PREPEND "--wrap=" OUTPUT_VARIABLE wraps)
    list(JOIN wraps "," wraps)
    target_link_options(${name} PRIVATE "LINKER:${wraps}")
    target_link_libraries(${name} PRIVATE platform_kernel)
  endif()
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
