# cmake -DNM=<nm> -DOBJDUMP=<objdump> -DARCHIVE=<libfilecode.a>
#       -DLIBRARY=<libfilecode.so.N or libfilecode-N.dll> -DFORMAT=<elf|pe>
#       [-DSANITIZED=ON] [-DALLOWED=<libraries it may need besides the C library>]
#       -P check_library_runtime.cmake
#
# Fails if the library needs anything of the C++ runtime: the static archive
# may leave undefined nothing of it (no __cxa_* such as the guards of
# function-local statics, no _Unwind_* or personality routine, no operator
# new or delete, no typeinfo or vtable of the runtime, nothing in std::), so a
# C program links it with the C compiler alone; and the shared library
# depends on the C library alone (on Windows KERNEL32 and msvcrt) and carries
# no copy of the runtime's exception machinery. A sanitizer build's library
# needs what the compiler links in for the sanitizer (for ThreadSanitizer
# libstdc++ too), so there its dependencies are not checked. libfilecode-cache
# may need SQLite besides.
cmake_minimum_required(VERSION 3.25)

# Itanium-ABI names of the runtime's symbols (operator new and delete are
# _Znw*, _Zna*, _Zdl*, _Zda*; std:: is _ZSt, _ZNSt, _ZNKSt and the like).
set(runtime_pattern
  "(__cxa_|__gxx_|_Unwind_|__cxxabiv1|_Zn[wa]|_Zd[la]|_ZN?K?St|_ZTI|_ZTS|__dynamic_cast|__gcclibcxx)")

execute_process(COMMAND ${NM} -u ${ARCHIVE} OUTPUT_VARIABLE undefined RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} -u ${ARCHIVE} failed")
endif()
string(REGEX MATCHALL "[^\n]*U _?${runtime_pattern}[^\n]*" from_runtime "${undefined}")
if(from_runtime)
  list(JOIN from_runtime "\n" from_runtime)
  message(FATAL_ERROR "${ARCHIVE} needs the C++ runtime:\n${from_runtime}")
endif()
message(STATUS "${ARCHIVE} leaves nothing of the C++ runtime undefined")

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${LIBRARY} failed")
endif()
if(FORMAT STREQUAL "pe")
  string(REGEX MATCHALL "DLL Name: [^\n]+" needed "${headers}")
  list(TRANSFORM needed REPLACE "DLL Name: " "")
  list(TRANSFORM needed TOLOWER)
  set(allowed kernel32.dll msvcrt.dll ${ALLOWED})
else()
  string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
  list(TRANSFORM needed REPLACE "NEEDED +" "")
  set(allowed libc.so.6 ${ALLOWED})
endif()
set(unexpected ${needed})
if(unexpected)
  list(REMOVE_ITEM unexpected ${allowed})
endif()
if(SANITIZED)
  message(STATUS "${LIBRARY} is a sanitizer build's: its dependencies ${needed} are not checked")
elseif(unexpected OR NOT needed)
  message(FATAL_ERROR "${LIBRARY} needs ${needed}, not only ${allowed}")
endif()

# Defined symbols, the hidden ones included (the library is not stripped in
# the build tree): none may come from the runtime.
execute_process(COMMAND ${NM} --defined-only ${LIBRARY} OUTPUT_VARIABLE defined
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} --defined-only ${LIBRARY} failed")
endif()
# Only the runtime's own entry points count here: an unoptimised build keeps
# out-of-line copies of header templates (std::span::end, placement new, ...),
# which are the library's code, not the runtime's.
set(copy_pattern "(__cxa_|__gxx_|_Unwind_|__cxxabiv1|_Zn[wa][jmy]([^P]|$)|_Zd[la]Pv([^S]|$)|_ZTI|_ZTS|__dynamic_cast|__gcclibcxx)")
string(REGEX MATCHALL "[^\n]* _?${copy_pattern}[^\n]*" copied "${defined}")
if(copied)
  list(JOIN copied "\n" copied)
  message(FATAL_ERROR "${LIBRARY} carries a copy of the C++ runtime:\n${copied}")
endif()
message(STATUS "${LIBRARY} needs ${needed} and carries nothing of the C++ runtime")
