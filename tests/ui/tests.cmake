# Qt Test executables for the interface, run offscreen.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network Test)

# velmo_add_qt_test(NAME SOURCES ... [DEPS ...] [TIMEOUT s])
function(velmo_add_qt_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE velmo_ui Qt6::Test ${A_DEPS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE
    VELMO_BIN_DIR="${VELMO_BIN_DIR}" VELMO_SHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
  velmo_warnings(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS gui TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

velmo_add_qt_test(test_ui_theme SOURCES ui/test_theme.cpp)
velmo_add_qt_test(test_ui_camera SOURCES ui/test_camera.cpp)
velmo_add_qt_test(test_ui_instance SOURCES ui/test_single_instance.cpp)
get_target_property(_velmo_ui_defs velmo_ui INTERFACE_COMPILE_DEFINITIONS)
if(_velmo_ui_defs MATCHES "VELMO_UI_HAS_CONTEXT")
  velmo_add_qt_test(test_ui_window SOURCES ui/test_main_window.cpp TIMEOUT 180)
  add_dependencies(test_ui_window velmoidenta)
endif()
