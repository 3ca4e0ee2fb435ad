# The Qt interface: theme, preview widget, single-instance guard, main window
# and the windowed start-up. Included from src/CMakeLists.txt.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network Test)

# Camera capture is headless (OpenCV videoio only) but only the interface and
# its dialogs poll it, so it is built here as its own small library.
velmo_add_library(velmo_camera
  SOURCES core/vision/camera.cpp
  DEPS velmo_util opencv_core opencv_videoio)

set(VELMO_UI_SOURCES
  ui/widgets/theme.cpp ui/widgets/desktop_scheme.cpp ui/widgets/camera_widget.cpp ui/widgets/qt_convert.cpp ui/widgets/elided_label.cpp ui/shell/single_instance.cpp ui/dialogs/dialogs.cpp ui/shell/application.cpp)
set(VELMO_UI_DEPS Qt6::Widgets Qt6::Network velmo_camera velmo_util opencv_core opencv_imgproc)

# The main window and the start-up need the application context; until its
# implementation is part of velmo_context they are left out.
set(VELMO_UI_HAS_CONTEXT OFF)
if(TARGET velmo_context)
  get_target_property(_velmo_ctx_sources velmo_context SOURCES)
  list(FIND _velmo_ctx_sources core/context/app_context.cpp _velmo_ctx_found)
  if(NOT _velmo_ctx_found EQUAL -1)
    set(VELMO_UI_HAS_CONTEXT ON)
  endif()
endif()
if(VELMO_UI_HAS_CONTEXT)
  list(APPEND VELMO_UI_SOURCES ui/shell/main_window.cpp ui/shell/gui_main.cpp
       ui/screens/scanning_screen.cpp ui/dialogs/add_to_training_dialog.cpp ui/shell/pin_gate.cpp
       ui/screens/training_screen.cpp ui/dialogs/builtin_item_dialog.cpp ui/dialogs/calibration_check_dialog.cpp ui/dialogs/focus_dialog.cpp
       ui/dialogs/pin_dialog.cpp ui/screens/settings_screen.cpp ui/shell/setup_wizard.cpp)
  list(APPEND VELMO_UI_DEPS velmo_context velmo_platform)
endif()
if(VELMO_UI_HAS_CONTEXT)
  list(APPEND VELMO_UI_SOURCES ui/screens/source_screen.cpp ui/screens/source_screen_builtin.cpp ui/screens/source_screen_files.cpp)
  list(APPEND VELMO_UI_DEPS velmo_sources velmo_catalog)
endif()

# The "auto" theme asks the freedesktop settings portal over D-Bus when Qt has it.
find_package(Qt6 QUIET COMPONENTS DBus)
if(TARGET Qt6::DBus AND NOT WIN32)
  list(APPEND VELMO_UI_DEPS Qt6::DBus)
endif()

velmo_add_library(velmo_ui SOURCES ${VELMO_UI_SOURCES} DEPS ${VELMO_UI_DEPS})
set_target_properties(velmo_ui PROPERTIES AUTOMOC ON)
if(TARGET Qt6::DBus AND NOT WIN32)
  target_compile_definitions(velmo_ui PRIVATE VELMO_HAVE_QTDBUS=1)
endif()
if(WIN32)
  target_link_libraries(velmo_ui PRIVATE shell32 user32)
endif()
if(VELMO_UI_HAS_CONTEXT)
  target_compile_definitions(velmo_ui PUBLIC VELMO_UI_HAS_CONTEXT=1)
endif()

# Window icon and navigation logo, beside the executable like the model.
foreach(_asset velmoidenta.png velmoidenta_logo.png)
  if(EXISTS "${CMAKE_SOURCE_DIR}/assets/${_asset}")
    configure_file("${CMAKE_SOURCE_DIR}/assets/${_asset}" "${VELMO_BIN_DIR}/assets/${_asset}" COPYONLY)
  endif()
endforeach()
