# Shared build rules: warnings, sanitizers and the helpers every folder uses.

set(VK_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(VK_WERROR)
  list(APPEND VK_WARNINGS -Werror)
endif()

option(VK_FUZZ "Build libFuzzer binaries (clang); the libraries get coverage instrumentation (not the worlds' machinery, below)" OFF)
if(VK_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Standard-library template code keeps out of coverage everywhere (the list's header says why).
  add_compile_options(-fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/fuzz-std-uncovered.txt)
endif()
# The machinery of the fuzz worlds (the kernel and NDIS stand-ins' scheduler, timers, threads and pool, the other
# operating-system stand-ins, the simulated firmware, host and peers) gets no coverage instrumentation: no fuzz target
# exercises it for its own sake, every input runs much of it, and its edges (many of them set by how threads
# happened to interleave) only made libFuzzer pay per input for features that say nothing about the input. The
# sanitizers still instrument it. The WDI message library, the simulated chip and the air keep their coverage:
# fuzz targets of their own read input through them.
set(VK_FUZZ_UNCOVERED_LIBS platform_kernel platform_ndis platform_wdf platform_etw platform_acpi platform_iphlp
    platform_dma platform_user sim_firmware sim_host sim_peers)
# That machinery is also compiled with optimisation in the libFuzzer build, whatever the build type: in a Debug build
# its standard containers and small helpers (the timer queue, the scheduler's thread scans, the pool's counts by tag)
# were calls of their own at every step, and a world that settles after every step of an input spent a good part of
# the input there. Only the code under test keeps the build type's own flags.
set(VK_FUZZ_WORLD_COMPILE_OPTIONS -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/fuzz-uncovered.txt -O1)

if(VK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# GNU gold links the sanitizer builds' large executables faster than the default linker (the README's time section),
# with the same symbols (scripts/linker-check.sh compares them). Used only where the compiler can link with it;
# otherwise the default linker, silently.
option(VK_GOLD "Link with GNU gold when the machine has it" ON)
if(VK_GOLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=gold VK_HAVE_GOLD)
  if(VK_HAVE_GOLD)
    add_link_options(-fuse-ld=gold)
    if(VK_SANITIZE)
      set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK "${CMAKE_CURRENT_LIST_DIR}/gold-sanitizer-link.sh")
    endif()
  endif()
endif()

find_program(VK_CCACHE ccache)
if(VK_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VK_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${VK_CCACHE})
endif()

# A library's files are compiled in batches of VK_LIBRARY_UNITY_BATCH, one translation unit per batch (unity build):
# the libraries are compiled by all three of CI's builds, and most of a file's compile time went to parsing the same
# platform, driver and standard headers again for every file. The files of a batch share one scope, so two files'
# file-local helpers of the same name stop the build (a redefinition error naming both): give them distinct names.
# A file that must stay an object of its own is listed in VK_LIBRARY_UNITY_ALONE (paths from the repository root).
# Set VK_LIBRARY_UNITY_BATCH=0 to compile each file alone.
set(VK_LIBRARY_UNITY_BATCH 8 CACHE STRING "Library files compiled together in one translation unit (0: each alone)")
set(VK_LIBRARY_UNITY_ALONE
  # Files whose functions a suite, a fuzz target or a benchmark replaces with stand-ins of its own: in a batch,
  # the library's object would bring the real definitions in beside the stand-ins. And the two drivers' entry
  # points, which a program linking both drivers' libraries takes from neither.
  core/driver_entry.cpp
  core/nic_power_state.cpp
  ipcrouter/driver.cpp
  offload/ol_ready_events.cpp
  offload/target_clock.cpp
  transport/hif_pci.cpp
  umac/core/regulatory_after_join.cpp
  umac/mgmt/mlme_deauth.cpp
  umac/mgmt/mlme_node_leave.cpp
  umac/mgmt/scan_api.cpp
  umac/mgmt/scan_entry_accessors.cpp
  umac/mgmt/scan_table.cpp
  umac/mgmt/scan_table_walk.cpp
  umac/mgmt/vap_node_freed.cpp
  # Files that only some programs link, and that need what those programs alone link, the clock checks' --wrap
  # calls or the user-mode stand-in: in a batch, every program that needs a neighbour would pull them in.
  platform/kernel/host_clock_guard.cpp
  sim/peers/cellular_connection_peer.cpp
  sim/peers/cellular_radio_proxy_peer.cpp
  sim/peers/gnss_driver_peer.cpp
  sim/peers/mbb_device_peer.cpp
  sim/peers/wlanapi_peer.cpp
  # A file that defines a macro to select what a library's headers declare: in a batch the macro would reach the
  # files after it too (here, hiding the crypto library's deprecation warnings from them).
  sim/air/tkip_crypto.cpp
  # A record with a member of a file-local type: GCC warns of it in any file a batch includes.
  ipcrouter/ipcr_socket.cpp
  platform/user/ipc_remote.cpp
  # Files with file-local names that another file of their library also defines.
  datapath/tal.cpp
  offload/ol_wow_offload.cpp
  ports/sta_connect.cpp
  umac/mgmt/beacon_template.cpp
  umac/mgmt/beacon_update.cpp
  umac/mgmt/candidate_list.cpp
  umac/mgmt/coex2040.cpp
  umac/mgmt/connection_sm.cpp
)
# Compiles the files of `target` in batches of `batch` (each alone when `batch` is 1 or less), but for the files of
# ARGN whose repository paths the list named `alone` holds.
function(vk_unity target batch alone)
  if(NOT batch GREATER 1)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  foreach(source IN LISTS ARGN)
    get_filename_component(source ${source} ABSOLUTE)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    if(relative IN_LIST ${alone})
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
function(vk_library_unity target)
  vk_unity(${target} "${VK_LIBRARY_UNITY_BATCH}" VK_LIBRARY_UNITY_ALONE ${ARGN})
endfunction()

# vk_library(<name> SOURCES <files...> [DEPS <targets...>])
# A static library of one folder; the repository root is the include root.
function(vk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    return()  # a folder whose first file has not landed yet
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  vk_library_unity(${name} ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VK_WARNINGS})
  if(VK_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND name IN_LIST VK_FUZZ_UNCOVERED_LIBS)
    target_compile_options(${name} PRIVATE ${VK_FUZZ_WORLD_COMPILE_OPTIONS})
  endif()
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

# The suites' translation units share precompiled headers, built once per configuration: GoogleTest and the
# standard headers the tests use; for the suites linking the driver, the driver's most used records as well; for
# those that run the driver against the simulated world (linking sim_host), the world and the platform peer too.
# Parsing those headers was a quarter to a third of such a test's compile time. Set
# CMAKE_DISABLE_PRECOMPILE_HEADERS=ON to build without them.
set(VK_TEST_PCH_HEADERS
  <gtest/gtest.h> <algorithm> <atomic> <cstdint> <cstring> <functional> <map> <memory> <mutex> <string> <thread>
  <vector>)
set(VK_DRIVER_TEST_PCH_HEADERS
  ${VK_TEST_PCH_HEADERS} ${PROJECT_SOURCE_DIR}/core/adapter.h ${PROJECT_SOURCE_DIR}/ports/nic.h
  ${PROJECT_SOURCE_DIR}/umac/core/node.h ${PROJECT_SOURCE_DIR}/umac/core/vap.h ${PROJECT_SOURCE_DIR}/umac/core/radio.h)
set(VK_WORLD_TEST_PCH_HEADERS ${VK_DRIVER_TEST_PCH_HEADERS} ${PROJECT_SOURCE_DIR}/sim/host/platform_peer.h)

# vk_test_pch(<target> <libraries whose headers it holds> HEADERS <headers...>)
function(vk_test_pch target)
  cmake_parse_arguments(A "" "" "HEADERS" ${ARGN})
  if(TARGET ${target})
    return()
  endif()
  add_library(${target} OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  vk_test_flags(${target})
  target_link_libraries(${target} PRIVATE GTest::gtest ${A_UNPARSED_ARGUMENTS})
  # Compiled as the suites' executables are (position-independent executable code), or the header would not fit.
  set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fPIE)
  target_precompile_headers(${target} PRIVATE ${A_HEADERS})
endfunction()

# A suite's test files are compiled in batches of VK_TEST_UNITY_BATCH, one translation unit per batch (unity build):
# much of a test file's compile time went to instantiating the same GoogleTest and standard templates again for every
# file. The files of a batch share one scope, so a constant or helper of the same name in two files' anonymous
# namespaces (or a test's own stand-in of a driver record) stops the build; such a file is compiled alone: it is
# listed in VK_TEST_UNITY_ALONE (paths from the repository root). Set VK_TEST_UNITY_BATCH=0 to compile each file
# alone. Only with clang by default: GCC warns (an error here) of every fixture in an anonymous namespace of a file
# a batch includes (subobject linkage), as if the file were a header.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(vk_unity_default 8)
else()
  set(vk_unity_default 0)
endif()
set(VK_TEST_UNITY_BATCH ${vk_unity_default} CACHE STRING "Test files compiled together in one translation unit (0: each alone)")
set(VK_TEST_UNITY_ALONE
  tests/core/bringup_road_test.cpp
  tests/core/hang_check_test.cpp
  tests/dfs/radar_types_test.cpp
  tests/offload/firmware_files_test.cpp
  tests/offload/frames_road_test.cpp
  tests/offload/scan_road_test.cpp
  tests/offload/vap_road_test.cpp
  tests/platform/kernel/participants_test.cpp
  tests/ports/ap_start_task_test.cpp
  tests/ports/ap_station_test.cpp
  tests/ports/p2p_client_test.cpp
  tests/ports/p2p_go_road_test.cpp
  tests/ports/port_security_test.cpp
  tests/ports/sleep_road_test.cpp
  tests/ports/soft_ap_coex_road_test.cpp
  tests/ports/soft_ap_ht40_road_test.cpp
  tests/ports/soft_ap_protection_road_test.cpp
  tests/ports/soft_ap_road_test.cpp
  tests/ports/sta_connect_test.cpp
  tests/ports/sta_periphery_test.cpp
  tests/sim/air/p2p_peer_test.cpp
  tests/umac/p2p/device/p2p_peer_entries.cpp
  tests/umac/p2p/p2pbuf_test.cpp
)
function(vk_test_unity target)
  vk_unity(${target} "${VK_TEST_UNITY_BATCH}" VK_TEST_UNITY_ALONE ${ARGN})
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
# runs each whole: the threaded_suites target builds them and <build>/threaded_suites.txt lists their binaries.
# <build>/suites.txt lists every suite's binary, threaded or not: the sanitizer stage runs each whole from it too.
# Every suite's CTest cases carry the label "suite" ("threaded-suite" for a threaded one), so `ctest -LE suite`
# runs only the tests that are not cases of a suite (fuzz targets on their seeds, programs and scripts).
# Say NO_THREADS only of a suite that starts no thread at all.
function(vk_test name)
  cmake_parse_arguments(A "NO_THREADS;CLOCK_CHECKED" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  vk_test_flags(${name})
  vk_test_unity(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(A_CLOCK_CHECKED)
    list(TRANSFORM VK_HOST_CLOCK_CALLS PREPEND "--wrap=" OUTPUT_VARIABLE wraps)
    list(JOIN wraps "," wraps)
    target_link_options(${name} PRIVATE "LINKER:${wraps}")
    target_link_libraries(${name} PRIVATE platform_kernel)
  endif()
  if(sim_host IN_LIST A_DEPS)
    vk_test_pch(vk_world_test_pch sim_host HEADERS ${VK_WORLD_TEST_PCH_HEADERS})
    target_precompile_headers(${name} REUSE_FROM vk_world_test_pch)
  elseif(vkwlan7731 IN_LIST A_DEPS)
    vk_test_pch(vk_driver_test_pch vkwlan7731 HEADERS ${VK_DRIVER_TEST_PCH_HEADERS})
    target_precompile_headers(${name} REUSE_FROM vk_driver_test_pch)
  else()
    vk_test_pch(vk_test_pch HEADERS ${VK_TEST_PCH_HEADERS})
    target_precompile_headers(${name} REUSE_FROM vk_test_pch)
  endif()
  set(properties TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY VK_SUITES ${name})
  if(A_NO_THREADS)
    list(APPEND properties LABELS suite)
  else()
    set_property(GLOBAL APPEND PROPERTY VK_THREADED_SUITES ${name})
    list(APPEND properties LABELS threaded-suite)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${properties})
endfunction()

# After every folder is in: the threaded suites as one target and one list of binaries, and the list of every
# suite's binary (both read by scripts/test.sh).
function(vk_suite_lists)
  get_property(suites GLOBAL PROPERTY VK_THREADED_SUITES)
  add_custom_target(threaded_suites)
  foreach(suite IN LISTS suites)
    add_dependencies(threaded_suites ${suite})
  endforeach()
  vk_write_suite_list(threaded_suites.txt ${suites})
  get_property(suites GLOBAL PROPERTY VK_SUITES)
  vk_write_suite_list(suites.txt ${suites})
endfunction()

function(vk_write_suite_list file)
  set(binaries "")
  foreach(suite IN LISTS ARGN)
    string(APPEND binaries "$<TARGET_FILE:${suite}>\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/${file} CONTENT "${binaries}")
endfunction()
