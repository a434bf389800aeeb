# What the Windows build takes from elsewhere than the Linux one: WinHTTP in place of libcurl,
# nlohmann-json from the host's header-only package, and GoogleTest built from Debian's sources
# with the cross compiler.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
                        WINVER=0x0A00)

# The window and the tray need the system webview's SDK, which this build cannot reach.
set(BOLK_BUILD_SHELL OFF)

find_package(nlohmann_json 3 QUIET)
if(NOT TARGET nlohmann_json::nlohmann_json)
  # The host's include folder as a whole would shadow the cross compiler's C library headers,
  # so only the library's own folder is exposed.
  find_file(BOLK_NLOHMANN_JSON nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  get_filename_component(nlohmann_dir ${BOLK_NLOHMANN_JSON} DIRECTORY)
  set(shim ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${shim})
  file(CREATE_LINK ${nlohmann_dir} ${shim}/nlohmann SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${shim})
endif()

# zlib (libz-mingw-w64-dev) undoes gzip bodies, which WinHTTP would only do behind our back.
find_package(ZLIB REQUIRED)
set(BOLK_WINDOWS_LIBS winhttp ZLIB::ZLIB bcrypt shell32 ole32)

if(BOLK_BUILD_TESTS AND NOT TARGET GTest::gtest)
  set(BOLK_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources, built with the cross compiler")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${BOLK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
