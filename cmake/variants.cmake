# The digest variants, as declared in digest/internal/variant_list.hpp: one
# row per variant names its source file, its architecture and its compiler
# flags. Portable rows join the digest library as they are; each accelerated
# row becomes an object library of its own, so its flags reach that one file
# and nothing else. The registry (digest/variants.cpp) learns from
# FILECODE_ENTRY_<id> which variants were compiled.

option(FILECODE_ACCELERATED "Compile the instruction-set specific digest variants" ON)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(FILECODE_ARCH x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(FILECODE_ARCH aarch64)
else()
  set(FILECODE_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

# The CPU feature reader for this target: one per architecture and OS, and a
# generic one that knows nothing wherever no reader has been written.
function(filecode_cpu_reader out)
  if(FILECODE_ARCH STREQUAL "x86_64" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    set(${out} digest/cpu_x86.cpp PARENT_SCOPE)
  elseif(FILECODE_ARCH STREQUAL "aarch64" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(${out} digest/cpu_aarch64_linux.cpp PARENT_SCOPE)
  else()
    set(${out} digest/cpu_generic.cpp PARENT_SCOPE)
  endif()
endfunction()

include(CheckCXXCompilerFlag)

# filecode_add_digest_variants(<target> <registry source>)
# Adds every variant this target can run to <target> and sets the FILECODE_VARIANT_*
# variables in the caller: ..._BUILT (ids compiled), ..._SKIPPED (ids not
# compiled, with the reason in FILECODE_VARIANT_WHY_<id>), ..._OBJECT_LIBRARIES.
function(filecode_add_digest_variants target registry)
  set(list_file ${PROJECT_SOURCE_DIR}/digest/internal/variant_list.hpp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} rows REGEX "^FILECODE_VARIANT\\(")
  if(NOT rows)
    message(FATAL_ERROR "${list_file} declares no variant")
  endif()

  set(row_pattern
    "^FILECODE_VARIANT\\(([a-z0-9]+), ([a-z0-9_]+), \"([^\"]+)\", ([a-z0-9_]+), \"([^\"]+)\", \"([^\"]*)\", (.+)\\)$")
  set(built "")
  set(skipped "")
  set(object_libraries "")
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "${row_pattern}")
      message(FATAL_ERROR "${list_file}: cannot read the row\n  ${row}")
    endif()
    set(id ${CMAKE_MATCH_2})
    set(arch ${CMAKE_MATCH_4})
    set(source ${CMAKE_MATCH_5})
    set(flags "${CMAKE_MATCH_6}")
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${source})
      message(FATAL_ERROR "${list_file}: variant ${id} names ${source}, which does not exist")
    endif()

    set(why "")
    if(arch STREQUAL "any")
      if(NOT "${flags}" STREQUAL "")
        message(FATAL_ERROR "${list_file}: portable variant ${id} must not need flags")
      endif()
    elseif(NOT arch MATCHES "^(x86_64|aarch64)$")
      message(FATAL_ERROR "${list_file}: variant ${id} names an unknown architecture ${arch}")
    elseif(NOT FILECODE_ACCELERATED)
      set(why "FILECODE_ACCELERATED is OFF")
    elseif(NOT arch STREQUAL FILECODE_ARCH)
      set(why "the target is ${FILECODE_ARCH}, not ${arch}")
    elseif(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
      set(why "its flags are for GCC and Clang")
    else()
      check_cxx_compiler_flag("${flags}" FILECODE_COMPILER_TAKES_${id})
      if(NOT FILECODE_COMPILER_TAKES_${id})
        set(why "the compiler does not take ${flags}")
      endif()
    endif()

    if(NOT "${why}" STREQUAL "")
      list(APPEND skipped ${id})
      set(FILECODE_VARIANT_WHY_${id} "${why}" PARENT_SCOPE)
      set_property(SOURCE ${registry} APPEND PROPERTY COMPILE_DEFINITIONS
        FILECODE_ENTRY_${id}=nullptr)
      continue()
    endif()

    list(APPEND built ${id})
    set_property(SOURCE ${registry} APPEND PROPERTY COMPILE_DEFINITIONS FILECODE_ENTRY_${id}=${id})
    if(arch STREQUAL "any")
      target_sources(${target} PRIVATE ${source})
    else()
      set(library filecode_variant_${id})
      add_library(${library} OBJECT ${source})
      separate_arguments(flag_list UNIX_COMMAND "${flags}")
      # No link-time optimisation either: it would compile this code again,
      # in one unit with the rest, under other flags.
      target_compile_options(${library} PRIVATE ${flag_list} -fno-lto)
      target_include_directories(${library} PRIVATE ${PROJECT_SOURCE_DIR})
      target_link_libraries(${library} PRIVATE filecode_warnings)
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:${library}>)
      list(APPEND object_libraries ${library})
    endif()
  endforeach()

  set(FILECODE_VARIANTS_BUILT ${built} PARENT_SCOPE)
  set(FILECODE_VARIANTS_SKIPPED ${skipped} PARENT_SCOPE)
  set(FILECODE_VARIANT_OBJECT_LIBRARIES ${object_libraries} PARENT_SCOPE)
endfunction()
