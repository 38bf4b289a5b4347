# Cross-builds for 64-bit ARM Linux with Debian's cross compiler (g++-aarch64-linux-gnu), against
# arm64 libraries installed beside the build machine's own (dpkg --add-architecture arm64, then
# libssl-dev:arm64 and libgtest-dev:arm64), which Debian puts under /usr/lib/aarch64-linux-gnu
# and /usr/include. Where qemu-aarch64 is installed (qemu-user), CTest runs the executables with
# it, the target's loader and libraries taken from /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(AARCH64_TARGET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${AARCH64_TARGET}-gcc)
set(CMAKE_CXX_COMPILER ${AARCH64_TARGET}-g++)
# The target's objdump, for the check of the stamps' instructions.
set(CMAKE_OBJDUMP /usr/bin/${AARCH64_TARGET}-objdump CACHE FILEPATH "The target's objdump")

# Multiarch: the arm64 packages' libraries and CMake files sit in the machine's own tree, under
# the target's triplet, which CMake searches within the root /.
set(CMAKE_LIBRARY_ARCHITECTURE ${AARCH64_TARGET})
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${AARCH64_TARGET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# FindOpenSSL asks pkg-config first, which would answer with the build machine's libcrypto.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${AARCH64_TARGET}/pkgconfig:/usr/share/pkgconfig)

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QEMU_AARCH64_EXECUTABLE qemu-aarch64)
  if(QEMU_AARCH64_EXECUTABLE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64_EXECUTABLE} -L /usr/${AARCH64_TARGET})
  endif()
endif()
