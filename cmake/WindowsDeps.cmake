# The libraries of the Windows build: static libcurl (Schannel) and libsodium
# cross-built by scripts/setup-windows, found through their pkg-config files
# (cmake/mingw-w64-x86_64.cmake points pkg-config at them). They are offered
# under the names the Linux build uses, so the layers link them the same way.

# Every program is linked statically: beside it need lie no DLLs but the
# system's (no libstdc++, libgcc or winpthread DLLs).
add_link_options(-static)

# kivra_static_pkg(<target> <module> [<definitions>...]): an imported target
# carrying the module's static link line (its Libs.private included).
function(kivra_static_pkg target module)
  pkg_check_modules(kivra_pkg_${module} REQUIRED ${module})
  set(p kivra_pkg_${module}_STATIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${p}_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${p}_CFLAGS_OTHER}"
    INTERFACE_COMPILE_DEFINITIONS "${ARGN}"
    INTERFACE_LINK_DIRECTORIES "${${p}_LIBRARY_DIRS}"
    INTERFACE_LINK_LIBRARIES "${${p}_LIBRARIES}"
    INTERFACE_LINK_OPTIONS "${${p}_LDFLAGS_OTHER}")
endfunction()

# libcurl.pc defines CURL_STATICLIB itself; libsodium.pc does not define
# SODIUM_STATIC, without which every call is looked up in a DLL.
kivra_static_pkg(CURL::libcurl libcurl)
kivra_static_pkg(PkgConfig::SODIUM libsodium SODIUM_STATIC)
kivra_static_pkg(PkgConfig::ZSTD libzstd)
