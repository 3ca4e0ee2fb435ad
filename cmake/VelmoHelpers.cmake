# velmo_add_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(velmo_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  velmo_warnings(${name})
endfunction()

function(velmo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VELMO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# velmo_add_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest executable, registered with CTest under its own name.
function(velmo_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} velmo_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  velmo_warnings(${name})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
endfunction()

# velmo_add_windows_syntax_check(NAME SOURCES ...)
# Windows-only branches never build on Linux; this test compiles the given
# sources with Debian's mingw-w64 cross compiler (syntax only) so a typo behind
# _WIN32 still fails. Skipped when the cross compiler is not installed.
# The posix flavour: the win32 one of GCC 12 lacks std::mutex and std::thread.
find_program(VELMO_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
function(velmo_add_windows_syntax_check name)
  cmake_parse_arguments(A "" "" "SOURCES" ${ARGN})
  set(_files)
  foreach(_src ${A_SOURCES})
    get_filename_component(_abs "${_src}" ABSOLUTE)
    list(APPEND _files "${_abs}")
  endforeach()
  if(VELMO_MINGW_CXX)
    add_test(NAME ${name}
      COMMAND ${VELMO_MINGW_CXX} -std=c++20 -fsyntax-only -Wall -Wextra -Werror
              -I "${CMAKE_SOURCE_DIR}/src" ${_files})
  else()
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED: x86_64-w64-mingw32-g++ is not installed")
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 120)
endfunction()
