# Cross build for 64-bit Windows with Debian's mingw-w64 tool chain (posix thread model,
# which std::thread, std::mutex and std::jthread need).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-toolchain.cmake ...
#
# Libraries are searched only in the mingw sysroot and in the folders added to
# CMAKE_FIND_ROOT_PATH by the caller (scripts/build-windows.sh), never in the host's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_zs_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_zs_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_zs_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_zs_triple}-windres)
set(CMAKE_AR ${_zs_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_zs_triple}-ranlib CACHE FILEPATH "")

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${_zs_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the C++ runtime, libgcc and winpthreads are linked in, so the
# program needs nothing beyond the DLLs that every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
