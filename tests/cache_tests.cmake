# The cache of codes (libfilecode-cache), where SQLite was found
# (cmake/cache.cmake): its GoogleTest suite, which links the archive for the
# hooks it reaches inside (cache/testing.hpp), its header compiled as C99,
# and the checks libfilecode has, held to the cache's own list, header,
# manual page and baseline.
filecode_test(cache_test cache_test.cpp cache_c99.c)
target_link_libraries(cache_test PRIVATE filecode_cache_static SQLite::SQLite3)
target_include_directories(cache_test PRIVATE ${PROJECT_SOURCE_DIR})
set_source_files_properties(cache_c99.c PROPERTIES COMPILE_OPTIONS
  "-Wall;-Wextra;-Wpedantic;-pedantic-errors;-Werror;-Wstrict-prototypes")

set(cache_checks)
if(CMAKE_OBJDUMP)
  set(cache_imports)
  if(WIN32)
    set(cache_imports libsqlite3-0.dll libfilecode-1.dll)
  endif()
  add_test(NAME cache_exports_exactly_the_list
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}
      -DLIBRARY=$<TARGET_FILE:filecode_cache_shared> -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DFORMAT=${library_format} -DVERSION=${FILECODE_CACHE_VERSION}
      -DLIST=${FILECODE_CACHE_EXPORT_LIST} -DHEADER=${PROJECT_SOURCE_DIR}/include/filecode/cache.h
      -DNAME=libfilecode-cache -DNODE=FILECODE_CACHE "-DIMPORTS=${cache_imports}"
      -P ${CMAKE_CURRENT_SOURCE_DIR}/check_library_exports.cmake)
  list(APPEND cache_checks cache_exports_exactly_the_list)
endif()

add_test(NAME cache_functions_are_all_documented
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DLIST=${FILECODE_CACHE_EXPORT_LIST}
    -DMANUAL=${PROJECT_SOURCE_DIR}/docs/filecode_cache.3
    -P ${CMAKE_CURRENT_SOURCE_DIR}/check_library_documented.cmake)
list(APPEND cache_checks cache_functions_are_all_documented)

if(CMAKE_NM AND CMAKE_OBJDUMP)
  if(WIN32)
    set(cache_needs libsqlite3-0.dll)
  else()
    set(cache_needs libsqlite3.so.0)
  endif()
  add_test(NAME cache_needs_nothing_of_the_cxx_runtime
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP}
      -DARCHIVE=$<TARGET_FILE:filecode_cache_static>
      -DLIBRARY=$<TARGET_FILE:filecode_cache_shared> -DFORMAT=${library_format}
      -DSANITIZED=${library_sanitized} "-DALLOWED=${cache_needs}"
      -P ${CMAKE_CURRENT_SOURCE_DIR}/check_library_runtime.cmake)
  add_test(NAME cache_runs_nothing_at_load_or_exit
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DARCHIVE=$<TARGET_FILE:filecode_cache_static>
      -P ${CMAKE_CURRENT_SOURCE_DIR}/check_library_archive.cmake)
  list(APPEND cache_checks cache_needs_nothing_of_the_cxx_runtime cache_runs_nothing_at_load_or_exit)
endif()

if(TARGET filecode_cache_abi_baseline AND FILECODE_ABIDIFF)
  add_test(NAME cache_abi_is_the_baseline
    COMMAND ${CMAKE_COMMAND} -DABIDW=${FILECODE_ABIDW} -DABIDIFF=${FILECODE_ABIDIFF}
      -DLIBRARY=$<TARGET_FILE:filecode_cache_shared> -DBASELINE=${FILECODE_CACHE_ABI_BASELINE}
      -DSUPPRESSIONS=${FILECODE_CACHE_ABI_SUPPRESSIONS}
      -DOUT=${CMAKE_CURRENT_BINARY_DIR}/cache.abi
      -P ${PROJECT_SOURCE_DIR}/cmake/scripts/library-abi.cmake)
  list(APPEND cache_checks cache_abi_is_the_baseline)
endif()
# Each takes a second at most.
set_tests_properties(${cache_checks} PROPERTIES TIMEOUT 120)
