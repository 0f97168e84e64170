# Toolchain of the 64-bit Windows build: mingw-w64's x86_64 compilers, its resource compiler and
# its headers and libraries. The win32 thread model keeps the C++ run-time free of the POSIX
# threads library, so the module and the tool need no DLL besides the system's.
#
#   cmake -S . -B build-windows64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(TV_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TV_MINGW_PREFIX}-gcc-win32)
set(CMAKE_CXX_COMPILER ${TV_MINGW_PREFIX}-g++-win32)
set(CMAKE_RC_COMPILER ${TV_MINGW_PREFIX}-windres)

# The interface compiler that makes the type library and the proxy/stub code from the IDL.
set(TV_WIDL ${TV_MINGW_PREFIX}-widl CACHE FILEPATH "IDL compiler for the Windows build")

set(CMAKE_FIND_ROOT_PATH /usr/${TV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

