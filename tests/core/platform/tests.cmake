velmo_add_test(test_autotype SOURCES core/platform/test_autotype.cpp DEPS velmo_platform)
if(COMMAND velmo_add_windows_syntax_check)
  velmo_add_windows_syntax_check(test_autotype_win32 SOURCES ${CMAKE_SOURCE_DIR}/src/core/platform/autotype_win.cpp)
endif()

# Typing for real, on an X server the test starts (Xvfb), into a small Qt
# program that holds the keyboard focus; then the desktop program typing a
# hands-free scan into it.
find_package(Qt6 QUIET COMPONENTS Widgets)
if(TARGET PkgConfig::XTEST AND TARGET Qt6::Widgets)
  add_executable(velmo-type-target core/platform/type_target.cpp)
  target_link_libraries(velmo-type-target PRIVATE Qt6::Widgets)
  velmo_warnings(velmo-type-target)
  velmo_add_test(test_autotype_x11 SOURCES core/platform/test_autotype_x11.cpp core/platform/x_session.cpp
    DEPS velmo_platform PkgConfig::XTEST LABELS gui TIMEOUT 600)
  add_dependencies(test_autotype_x11 velmo-type-target)
  foreach(_tool velmoidenta velmoidenta-cli velmo-render-scene)
    if(TARGET ${_tool})
      add_dependencies(test_autotype_x11 ${_tool})
    endif()
  endforeach()
  # The hands-free case needs the Scan & Find screen inside the desktop program.
  if(TARGET velmo_ui)
    get_target_property(_velmo_ui_sources velmo_ui SOURCES)
    if("ui/screens/scanning_screen.cpp" IN_LIST _velmo_ui_sources)
      target_compile_definitions(test_autotype_x11 PRIVATE VELMO_HAVE_SCANNING_SCREEN=1)
    endif()
  endif()
endif()
