# Cross-builds for Windows x64 with Debian's mingw-w64 (posix threads, so
# that std::thread and std::mutex exist) and runs the programs under Wine.
#
# KIVRA_WINDOWS_DEPS: the install prefixes of the cross-built libraries
# (libcurl, libsodium, zstd) that scripts/setup-windows prints, as a CMake
# list. Their pkg-config files are the only ones pkg-config sees.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KIVRA_WINDOWS_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KIVRA_WINDOWS_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIVRA_WINDOWS_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${KIVRA_WINDOWS_HOST}-windres)

# try_compile projects see the prefixes too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIVRA_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${KIVRA_WINDOWS_HOST} ${KIVRA_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(kivra_pc_dirs "")
foreach(prefix IN LISTS KIVRA_WINDOWS_DEPS)
  list(APPEND kivra_pc_dirs ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" kivra_pc_dirs "${kivra_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${kivra_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs and test programs run under Wine, each build tree in a Wine
# prefix of its own (cmake/wine-run creates it on first use).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run;${CMAKE_BINARY_DIR}/wineprefix")
endif()
