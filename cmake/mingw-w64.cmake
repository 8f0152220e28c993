# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread model: Asio and
# std::thread need it; the default win32 model has no std::thread). scripts/cross-windows.sh
# installs the compiler and wine, builds OpenSSL and Brotli for Windows into a cache directory and
# points TESSAL_WINDOWS_DEPS at it. Programs built here are static (system DLLs only) and run
# under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The dependency prefix holds include/, lib/ and lib/pkgconfig/ of the Windows builds of OpenSSL
# and Brotli, and boost-include/ with nothing but a boost/ directory: the host's /usr/include
# itself must never be on a Windows include path.
# TESSAL_WINDOWS_DEPS in the environment names it (scripts/cross-windows.sh sets it); by
# default it is where that script puts it.
if(DEFINED ENV{TESSAL_WINDOWS_DEPS})
  set(TESSAL_WINDOWS_DEPS "$ENV{TESSAL_WINDOWS_DEPS}")
elseif(DEFINED ENV{TESSAL_WINDOWS_CACHE})
  set(TESSAL_WINDOWS_DEPS "$ENV{TESSAL_WINDOWS_CACHE}/prefix")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(TESSAL_WINDOWS_DEPS "$ENV{XDG_CACHE_HOME}/tessal-windows/prefix")
else()
  set(TESSAL_WINDOWS_DEPS "$ENV{HOME}/.cache/tessal-windows/prefix")
endif()
if(NOT EXISTS "${TESSAL_WINDOWS_DEPS}/lib/libcrypto.a")
  message(FATAL_ERROR "no Windows dependencies in ${TESSAL_WINDOWS_DEPS}: run scripts/cross-windows.sh")
endif()
set(ENV{TESSAL_WINDOWS_DEPS} "${TESSAL_WINDOWS_DEPS}")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${TESSAL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${TESSAL_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# The libraries are static, so their private dependencies (brotlicommon) belong on the link line.
set(PKG_CONFIG_ARGN --static)
set(OPENSSL_ROOT_DIR ${TESSAL_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Static programs: the C++ runtime, winpthreads and the dependencies are linked in, so a test
# binary runs under wine (or on a Windows host) without DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The tests run under wine; scripts/cross-windows.sh sets WINEPREFIX and WINEDEBUG=-all.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
