# cmake -DNM=<nm> -DENTRY=<entry point> -DOBJECTS=<object files> -P check_variant_objects.cmake
#
# Fails unless the only global code an accelerated variant's objects define is
# its entry point. Any other global function (an inline function or template
# a header brought in, emitted as a weak or COMDAT copy) may be the copy the
# linker keeps for every caller, and it was compiled with instructions that
# other callers' CPUs may lack. Global data (a shared constant, the reference
# to the C++ personality routine) holds no instructions and is let through.
cmake_minimum_required(VERSION 3.25)

# The entry point's whole name: filecode::digest::<ENTRY>(...) as the Itanium
# C++ ABI mangles it (ELF and mingw alike; the parameter types differ, so
# they may be anything), or plain <ENTRY> for a C function. A name that only
# contains the entry point's, such as <ENTRY>_tail, is another function.
string(LENGTH "${ENTRY}" entry_length)
set(entry_pattern "^(_ZN8filecode6digest${entry_length}${ENTRY}E[A-Za-z0-9_]+|${ENTRY})$")

foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${NM} --defined-only ${object}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} ${object} failed")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
  set(entry_found FALSE)
  foreach(line IN LISTS lines)
    # "<value> <type> <name>": T and W are global code (W weak, as ELF marks
    # inline copies; PE's COMDAT copies show as T), i an indirect function.
    if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
      continue()
    endif()
    set(type ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    if(NOT type MATCHES "^[TWi]$")
      continue()
    endif()
    if(type STREQUAL "T" AND name MATCHES "${entry_pattern}")
      set(entry_found TRUE)
    else()
      message(FATAL_ERROR "${object} defines the global function ${name} (${type}) besides ${ENTRY}")
    endif()
  endforeach()
  if(NOT entry_found)
    message(FATAL_ERROR "${object} does not define ${ENTRY}")
  endif()
  message(STATUS "${object}: only ${ENTRY}")
endforeach()
