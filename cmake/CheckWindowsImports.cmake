# cmake -DOBJDUMP=<objdump> -DPROGRAMS=<a;b;...> -P CheckWindowsImports.cmake
# Fails when a Windows program imports a DLL that is not part of Windows
# itself: every program is linked statically and ships without DLLs beside it
# (no libstdc++, libgcc, winpthread, libcurl, libsodium or zstd DLL).
# Wine would not show such a dependency if it found the DLL in its path.
cmake_minimum_required(VERSION 3.25)
set(system_dlls
  advapi32 bcrypt comctl32 comdlg32 crypt32 gdi32 iphlpapi kernel32 msvcrt
  normaliz ntdll ole32 oleaut32 secur32 shell32 shlwapi user32 userenv uxtheme
  version winhttp ws2_32)
set(failed "")
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${OBJDUMP} -p ${program} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${program} failed (${rc})")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
  if(NOT imports)
    message(FATAL_ERROR "${program}: no imported DLLs found, which no Windows program lacks")
  endif()
  foreach(line IN LISTS imports)
    string(REGEX REPLACE "^DLL Name: *" "" dll "${line}")
    string(TOLOWER "${dll}" name)
    string(REGEX REPLACE "\\.dll$" "" name "${name}")
    if(NOT name IN_LIST system_dlls AND NOT name MATCHES "^api-ms-win-")
      list(APPEND failed "${program} imports ${dll}")
    endif()
  endforeach()
endforeach()
if(failed)
  list(JOIN failed "\n  " text)
  message(FATAL_ERROR "DLLs that are not part of Windows (link statically, or add a real system DLL to the list):\n  ${text}")
endif()
message(STATUS "Imports of system DLLs only: ${PROGRAMS}")
