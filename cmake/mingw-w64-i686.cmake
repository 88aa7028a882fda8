# Cross-build for 32-bit x86 Windows with Debian's mingw-w64 (g++-mingw-w64-i686).
# One 32-bit executable runs on every Windows from 7 SP1 to 11, 32-bit and
# 64-bit (there through WOW64).
#
# The win32 thread model is preferred: the front end uses Win32 threads
# directly, and this variant needs no winpthread library at run time.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(_triplet i686-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${_triplet}-g++-win32 ${_triplet}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${_triplet}-gcc-win32 ${_triplet}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${_triplet}-windres REQUIRED)
find_program(CMAKE_AR NAMES ${_triplet}-gcc-ar-win32 ${_triplet}-ar)
find_program(CMAKE_RANLIB NAMES ${_triplet}-gcc-ranlib-win32 ${_triplet}-ranlib)

set(CMAKE_FIND_ROOT_PATH /usr/${_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Stack canaries in every function with an array or an address-taken local,
# and the checked variants of memcpy, strcpy, snprintf and the like where the
# compiler knows the buffer's size (mingw-w64's headers carry them; they need
# an optimised build, which the release build is). Both are served by GCC's
# libssp, linked in statically below.
set(CMAKE_C_FLAGS_INIT "-fstack-protector-strong")
set(CMAKE_CXX_FLAGS_INIT "-fstack-protector-strong")
set(CMAKE_C_FLAGS_RELEASE_INIT "-D_FORTIFY_SOURCE=2")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-D_FORTIFY_SOURCE=2")

# One self-contained executable: the C++ and GCC runtimes and libssp are
# linked in, so nothing but system DLLs is needed beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Address space layout randomisation and no code run from data pages.
# (Recent binutils set these by themselves; stated so that no linker default
# can drop them. High-entropy ASLR is a 64-bit feature.)
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--dynamicbase,--nxcompat")
# A release executable carries no symbol table.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
