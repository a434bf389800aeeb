# Cross-compiles the Windows build with MinGW-w64 (64-bit, POSIX thread model, so that
# std::thread and std::mutex are available) and runs the test programs under Wine.
#   cmake -S . -B build-mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(BOLK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BOLK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BOLK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BOLK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BOLK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained programs: no MinGW runtime DLLs to ship next to them (or to find under Wine).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs (and ctest's test discovery) run through Wine; the caller provides WINEPREFIX.
find_program(BOLK_WINE NAMES wine wine64)
if(BOLK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BOLK_WINE})
endif()
