# Cross-builds for 64-bit Windows with Debian's mingw-w64 toolchain (g++ 12, POSIX threads).
# The libraries Debian ships no Windows build of come from scripts/windows-deps, which writes the
# list of their install prefixes into the cache; the `windows` preset and that script's own CMake
# builds use this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(FERROX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FERROX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FERROX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${FERROX_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${FERROX_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${FERROX_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(DEFINED ENV{FERROX_CACHE})
  set(FERROX_WINDOWS_CACHE "$ENV{FERROX_CACHE}/windows")
else()
  set(FERROX_WINDOWS_CACHE "$ENV{HOME}/.cache/ferrox/windows")
endif()
set(FERROX_WINDOWS_PREFIXES)
if(EXISTS ${FERROX_WINDOWS_CACHE}/prefixes.cmake)
  include(${FERROX_WINDOWS_CACHE}/prefixes.cmake)
endif()
# A dependency's own build may name further prefixes (the ones it builds on). The checks CMake
# compiles read this file again in projects of their own: they get the same list, or the
# pkg-config path set below would lose these prefixes for the whole run.
list(APPEND FERROX_WINDOWS_PREFIXES ${FERROX_WINDOWS_EXTRA_PREFIXES})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FERROX_WINDOWS_EXTRA_PREFIXES)

set(CMAKE_FIND_ROOT_PATH /usr/${FERROX_MINGW_TRIPLE} ${FERROX_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the Windows prefixes alone, never the build machine's own libraries.
set(_pc)
foreach(p IN LISTS FERROX_WINDOWS_PREFIXES)
  list(APPEND _pc ${p}/lib/pkgconfig ${p}/share/pkgconfig)
endforeach()
list(APPEND _pc /usr/${FERROX_MINGW_TRIPLE}/lib/pkgconfig)
string(REPLACE ";" ":" _pc "${_pc}")
set(ENV{PKG_CONFIG_LIBDIR} "${_pc}")
set(ENV{PKG_CONFIG_PATH} "")
unset(_pc)

# Large translation units (unity batches, Asio coroutines) pass the COFF limit of 32k sections.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(FERROX_WINE wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(FERROX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FERROX_WINE})
endif()
