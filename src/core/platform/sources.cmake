# The keyboard wedge: Win32 SendInput on Windows, the X server's XTest
# extension elsewhere when the X11 libraries are present.
set(_velmo_platform_sources core/platform/autotype.cpp core/platform/autotype_win.cpp
    core/platform/autotype_x11.cpp)
velmo_add_library(velmo_platform
  SOURCES ${_velmo_platform_sources}
  DEPS velmo_util
  PRIVATE_DEPS PkgConfig::ICU)
if(WIN32)
  target_link_libraries(velmo_platform PRIVATE user32)
else()
  pkg_check_modules(XTEST IMPORTED_TARGET GLOBAL x11 xtst)
  if(XTEST_FOUND)
    target_link_libraries(velmo_platform PRIVATE PkgConfig::XTEST)
    target_compile_definitions(velmo_platform PRIVATE VELMO_HAVE_XTEST=1)
  endif()
endif()
