# cmake -DNM=<nm> -DENTRY=<entry point> -DOBJECTS=<object files> -P check_variant_objects.cmake
#
# Fails unless the only global symbol an accelerated variant's objects define
# is its entry point. Anything else global (an inline function or template a
# header brought in, emitted as a weak or COMDAT copy) may be the copy the
# linker keeps for every caller, and it was compiled with instructions that
# other callers' CPUs may lack.
cmake_minimum_required(VERSION 3.25)

foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND ${NM} --defined-only ${object}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} ${object} failed")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
  set(entry_found FALSE)
  foreach(line IN LISTS lines)
    # "<value> <type> <name>"; an upper-case type is a global symbol.
    if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
      continue()
    endif()
    set(type ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    if(NOT type MATCHES "^[A-Z]$")
      continue()
    endif()
    string(FIND "${name}" "${ENTRY}" at)
    if(type STREQUAL "T" AND at GREATER_EQUAL 0)
      set(entry_found TRUE)
    elseif(NOT type STREQUAL "A")
      message(FATAL_ERROR "${object} defines the global symbol ${name} (${type}) besides ${ENTRY}")
    endif()
  endforeach()
  if(NOT entry_found)
    message(FATAL_ERROR "${object} does not define ${ENTRY}")
  endif()
  message(STATUS "${object}: only ${ENTRY}")
endforeach()
