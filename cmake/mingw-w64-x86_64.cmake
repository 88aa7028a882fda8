# Cross-build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
#
# The win32 thread model is preferred: the front end uses Win32 threads
# directly, and this variant needs no winpthread library at run time.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triplet x86_64-w64-mingw32)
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

# One self-contained executable: the C++ and GCC runtimes are linked in, so
# nothing but system DLLs is needed beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Address space layout randomisation with 64-bit entropy, and no code run from
# data pages. (Recent binutils set these by themselves; stated so that no
# linker default can drop them.)
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--dynamicbase,--nxcompat,--high-entropy-va")
# A release executable carries no symbol table.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
