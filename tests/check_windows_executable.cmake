# cmake -DOBJDUMP=<objdump> -DEXE=<filecode.exe> -P check_windows_executable.cmake
#
# Fails unless the program is a console program, imports nothing but KERNEL32
# and the system's msvcrt (no C++ runtime, libgcc or winpthread DLL beside it,
# and no SHELL32, whose load drags a chain of further DLLs into every start),
# and carries its application manifest with long paths switched on.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed")
endif()

if(NOT headers MATCHES "Subsystem[\t ]+00000003[\t ]+\\(Windows CUI\\)")
  message(FATAL_ERROR "not a console program")
endif()

set(allowed_dlls kernel32.dll msvcrt.dll)
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${headers}")
if(NOT imports)
  message(FATAL_ERROR "no imports found")
endif()
foreach(import IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${import}")
  string(TOLOWER "${dll}" dll)
  message(STATUS "imports ${dll}")
  if(NOT dll IN_LIST allowed_dlls)
    message(FATAL_ERROR "imports ${dll}; only ${allowed_dlls} may be loaded at start-up")
  endif()
endforeach()

# RT_MANIFEST is resource type 24 (0x18); a program's own manifest has ID 1.
if(NOT headers MATCHES "Entry: ID: 0x000018[^\n]*\n[^\n]*Name Table[^\n]*\n[^\n]*Entry: ID: 0x000001,")
  message(FATAL_ERROR "no application manifest among the resources")
endif()
file(STRINGS ${EXE} long_path_setting REGEX "<longPathAware[^>]*>true</longPathAware>")
if(NOT long_path_setting)
  message(FATAL_ERROR "the embedded manifest does not switch on long paths")
endif()
