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

# vk_test(<name> SOURCES <files...> [DEPS <targets...>])
# One GoogleTest executable per folder; each test case is registered with CTest.
function(vk_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # GoogleTest's assertion macros expand to if/else, so an unbraced assertion under an if warns spuriously.
  target_compile_options(${name} PRIVATE ${VK_WARNINGS} -Wno-dangling-else)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
