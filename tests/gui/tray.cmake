# The tray's test tools: a stand-in tray host (the StatusNotifierWatcher) and a small program
# that runs the real setup step and tray around a plain GTK window.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(BOLK_TRAY_GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(BOLK_TRAY_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 gdk-pixbuf-2.0)

add_executable(tray_watcher ${CMAKE_CURRENT_LIST_DIR}/tray_watcher.cpp)
target_link_libraries(tray_watcher PRIVATE PkgConfig::BOLK_TRAY_GIO nlohmann_json::nlohmann_json)

file(GLOB BOLK_TRAY_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../../src/shell/gtk/tray/*.cpp)
add_executable(tray_demo ${CMAKE_CURRENT_LIST_DIR}/tray_demo.cpp ${BOLK_TRAY_SOURCES}
  ${CMAKE_CURRENT_LIST_DIR}/../../src/shell/setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../../src/shell/tray_menu.cpp)
target_link_libraries(tray_demo PRIVATE bolk_core PkgConfig::BOLK_TRAY_GTK)

pkg_check_modules(BOLK_TRAY_X11 REQUIRED IMPORTED_TARGET x11)
add_executable(tray_xwindow ${CMAKE_CURRENT_LIST_DIR}/tray_xwindow.cpp)
target_link_libraries(tray_xwindow PRIVATE PkgConfig::BOLK_TRAY_X11)
