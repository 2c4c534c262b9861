# Cross-building for arm64 (aarch64) with Debian's cross toolchain (g++-aarch64-linux-gnu)
# and the :arm64 development packages of multiarch. Programs built with it run under
# qemu-user: CTest and test discovery go through the emulator.
set (CMAKE_SYSTEM_NAME Linux)
set (CMAKE_SYSTEM_PROCESSOR aarch64)
set (CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set (CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set (CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers and CMake packages come from the host's /usr (multiarch keeps the arm64
# libraries apart in lib/aarch64-linux-gnu); programs such as juceaide are the host's.
set (CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr)
set (CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set (CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set (CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set (PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

# The emulator runs the programs against the multiarch arm64 libraries (libc6:arm64,
# libstdc++6:arm64), not the cross toolchain's copies in /usr/aarch64-linux-gnu: with
# those, threads that wait on each other hang under qemu-user 7.2.
set (CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
