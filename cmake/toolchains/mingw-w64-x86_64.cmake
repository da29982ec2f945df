# 64-bit Windows from Debian's MinGW-w64, POSIX thread model (std::thread and std::mutex need it).
# Pass the dependencies' prefix as CMAKE_FIND_ROOT_PATH; programs built here run under Wine when found.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VANTOR_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VANTOR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTOR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTOR_MINGW_TRIPLET}-windres)
# GCC cannot align the stack of a 64-bit Windows function to 32 bytes, yet spills AVX registers there with
# aligned moves (GCC bug 54412): the assembler makes every such move an unaligned one, as fast on aligned data.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")

# Headers, libraries and packages from the prefix only, never the build machine's; tools from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's .pc files instead of the host's.
if(CMAKE_FIND_ROOT_PATH AND NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
  list(GET CMAKE_FIND_ROOT_PATH 0 VANTOR_FIRST_ROOT)
  set(ENV{PKG_CONFIG_LIBDIR} "${VANTOR_FIRST_ROOT}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

find_program(VANTOR_WINE NAMES wine64 wine)
if(VANTOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTOR_WINE})
endif()
