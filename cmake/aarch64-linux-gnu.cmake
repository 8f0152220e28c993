# Cross build for 64-bit Arm Linux with Debian's cross compiler (crossbuild-essential-arm64) and the
# arm64 libraries of a multiarch install (dpkg --add-architecture arm64); scripts/cross-aarch64.sh
# installs both and builds with this file. Programs built here run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Multiarch puts the arm64 libraries in /usr/lib/aarch64-linux-gnu and their headers in
# /usr/include beside the host's, not under a sysroot, so libraries, headers and package files are
# looked for both in the cross toolchain's root and on the host; the architecture directory keeps
# the host's own libraries out. Programs (pkg-config, the code generators) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# "-L /": the loader and libc.so.6 then both come from the arm64 packages. The cross toolchain's
# own glibc (/usr/aarch64-linux-gnu) has a loader whose private tables differ from the packaged
# libc's, and a program run with both loops forever in its first pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
