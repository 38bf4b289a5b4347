# Cross-builds for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64). Libraries built
# for Windows, such as a static libcrypto, are found through CMAKE_FIND_ROOT_PATH; where Wine is
# installed, CTest runs the Windows executables with it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TARGET x86_64-w64-mingw32)
# The POSIX thread model: with Debian's default, the win32 one, the C++ library has no std::mutex,
# which GoogleTest needs.
set(CMAKE_C_COMPILER ${MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TARGET}-windres)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A Windows without MinGW's runtime DLLs (and Wine without them on its path) cannot start an
# executable that needs them, so everything is linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Through wine-for-ctest beside this file, which runs it under Wine and once more only where Wine
# itself, not the executable, failed (see the script).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(WINE_EXECUTABLE wine)
  if(WINE_EXECUTABLE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-for-ctest)
  endif()
endif()
