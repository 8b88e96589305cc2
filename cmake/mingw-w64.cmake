# Cross-build for 64-bit Windows with Debian's mingw-w64 (POSIX threads) and
# run the results under wine:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KEYSCOPE_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KEYSCOPE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KEYSCOPE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KEYSCOPE_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KEYSCOPE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs that need no DLL beside them: the C++ runtime and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive")

find_program(KEYSCOPE_WINE NAMES wine wine64)
if(KEYSCOPE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KEYSCOPE_WINE})
endif()
