# The digest variants, as declared in digest/variant_list.cmake: one row per
# variant names its family, its source file, its architecture, its compiler
# flags and what it needs of the CPU. Portable rows join the digest library as
# they are; each accelerated row becomes an object library of its own, so its
# flags reach that one file and nothing else. The rows, with which of them this
# build compiles, are written into a header for the registry
# (digest/variants.cpp), so C++ reads them as CMake does.

option(FILECODE_ACCELERATED "Compile the instruction-set specific digest variants" ON)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(FILECODE_ARCH x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(FILECODE_ARCH aarch64)
else()
  set(FILECODE_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

include(CheckCXXSourceCompiles)

# What each flag of a row must let the compiler do: statements on the probe's
# variables below that use that instruction set's intrinsics as the variants
# do. A compiler can take a flag and still lack some of its intrinsics, or
# their combination with another set (the 512-bit VPCLMULQDQ form needs
# AVX-512F too), so a row is probed by what it compiles, not by the flags the
# compiler takes; one that fails is skipped, with the reason, rather than
# failing the build.
function(filecode_intrinsics_for flag out)
  if(flag STREQUAL "-mssse3")
    set(code [=[x = _mm_shuffle_epi8(x, x);]=])
  elseif(flag STREQUAL "-msse4.1")
    set(code [=[x = _mm_insert_epi32(x, _mm_extract_epi32(x, 1), 0);
  n += _mm_extract_epi64(x, 1);]=])
  elseif(flag STREQUAL "-mpclmul")
    set(code [=[x = _mm_clmulepi64_si128(x, x, 0x10);]=])
  elseif(flag STREQUAL "-msha")
    set(code [=[x = _mm_sha1rnds4_epu32(x, _mm_sha1nexte_epu32(x, x), 0);
  x = _mm_sha1msg2_epu32(_mm_sha1msg1_epu32(x, x), x);]=])
  elseif(flag STREQUAL "-mavx2")
    set(code [=[x = _mm256_extracti128_si256(_mm256_broadcastsi128_si256(x), 1);]=])
  elseif(flag STREQUAL "-mvpclmulqdq")
    set(code [=[x = _mm256_castsi256_si128(
      _mm256_clmulepi64_epi128(_mm256_set1_epi64x(n), _mm256_set1_epi64x(n), 0x11));
#if defined(__AVX512F__)
  x = _mm512_castsi512_si128(
      _mm512_clmulepi64_epi128(_mm512_set1_epi64(n), _mm512_set1_epi64(n), 0x11));
#endif]=])
  elseif(flag STREQUAL "-mavx512f")
    set(code [=[x = _mm256_castsi256_si128(_mm512_maskz_extracti64x4_epi64(0xF,
      _mm512_ternarylogic_epi64(_mm512_set1_epi64(n),
          _mm512_maskz_mov_epi64(0xC0, _mm512_set1_epi64(n)), _mm512_set1_epi64(n), 0x96), 1));]=])
  elseif(flag STREQUAL "-mavx512bw")
    set(code [=[x = _mm512_castsi512_si128(_mm512_maskz_mov_epi8(1, _mm512_set1_epi64(n)));]=])
  elseif(flag STREQUAL "-mavx512vl")
    set(code [=[x = _mm_maskz_mov_epi64(1, x);]=])
  elseif(flag STREQUAL "-march=armv8-a+crypto")
    set(code [=[y = vreinterpretq_u64_p128(vmull_p64(vgetq_lane_u64(y, 0), vgetq_lane_u64(y, 1)));
  y = vreinterpretq_u64_p128(vmull_high_p64(vreinterpretq_p64_u64(y), vreinterpretq_p64_u64(y)));
  w = vsha1su1q_u32(vsha1su0q_u32(w, w, w), vsha1cq_u32(w, vsha1h_u32(n), w));
  w = vsha1mq_u32(vsha1pq_u32(w, n, w), n, w);]=])
  else()
    message(FATAL_ERROR "cmake/variants.cmake has no intrinsics probe for the flag ${flag}")
  endif()
  set(${out} "${code}" PARENT_SCOPE)
endfunction()

# Sets <out> to whether a program of <arch> that uses the intrinsics of every
# flag in <flags> compiles with those flags.
function(filecode_probe_intrinsics id arch flags out)
  separate_arguments(flag_list UNIX_COMMAND "${flags}")
  set(statements "")
  foreach(flag IN LISTS flag_list)
    filecode_intrinsics_for(${flag} code)
    string(APPEND statements "  ${code}\n")
  endforeach()
  if(arch STREQUAL "x86_64")
    set(source "#include <immintrin.h>
int main() {
  long long n = 1;
  __m128i x = _mm_set1_epi64x(n);
${statements}  return _mm_cvtsi128_si32(x) + static_cast<int>(n);
}
")
  else()
    set(source "#include <arm_neon.h>
int main() {
  unsigned n = 1;
  uint64x2_t y = vdupq_n_u64(n);
  uint32x4_t w = vdupq_n_u32(n);
${statements}  return static_cast<int>(vgetq_lane_u64(y, 1) + vgetq_lane_u32(w, 0));
}
")
  endif()
  set(CMAKE_REQUIRED_FLAGS "${flags}")
  set(CMAKE_REQUIRED_QUIET TRUE)
  check_cxx_source_compiles("${source}" FILECODE_INTRINSICS_COMPILE_${id})
  set(${out} ${FILECODE_INTRINSICS_COMPILE_${id}} PARENT_SCOPE)
endfunction()

# filecode_add_digest_variants(<target>)
# Adds every portable variant to <target>, makes an object library of each
# accelerated variant this target can run, writes the rows' header, and sets
# these variables in the caller: FILECODE_VARIANTS_BUILT (ids compiled),
# FILECODE_VARIANTS_SKIPPED (ids not compiled, with the reason in
# FILECODE_VARIANT_WHY_<id>), FILECODE_VARIANT_OBJECT_LIBRARIES (whose objects
# the caller puts into the library that holds <target>'s) and
# FILECODE_VARIANT_INCLUDE_DIR (where the header is, for every target that
# includes digest/internal/variants.hpp).
function(filecode_add_digest_variants target)
  # The list's rows call this once each, in this function's scope.
  set(ids "")
  macro(filecode_variant)
    if(NOT ${ARGC} EQUAL 8)
      message(FATAL_ERROR "digest/variant_list.cmake: a row has 8 columns, not ${ARGC}:\n  ${ARGV}")
    endif()
    if("${ARGV1}" IN_LIST ids)
      message(FATAL_ERROR "digest/variant_list.cmake: ${ARGV1} has two rows")
    endif()
    list(APPEND ids ${ARGV1})
    set(row_family_${ARGV1} "${ARGV0}")
    set(row_name_${ARGV1} "${ARGV2}")
    set(row_lanes_${ARGV1} "${ARGV3}")
    set(row_arch_${ARGV1} "${ARGV4}")
    set(row_source_${ARGV1} "${ARGV5}")
    set(row_flags_${ARGV1} "${ARGV6}")
    set(row_needs_${ARGV1} "${ARGV7}")
  endmacro()
  include(${PROJECT_SOURCE_DIR}/digest/variant_list.cmake)
  if(NOT ids)
    message(FATAL_ERROR "digest/variant_list.cmake declares no variant")
  endif()

  set(families "")
  set(built "")
  set(skipped "")
  set(object_libraries "")
  foreach(id IN LISTS ids)
    set(family "${row_family_${id}}")
    set(arch "${row_arch_${id}}")
    set(source "${row_source_${id}}")
    set(flags "${row_flags_${id}}")
    set(where "digest/variant_list.cmake, the row of ${id}")
    if(NOT family MATCHES "^[A-Za-z][A-Za-z0-9]*$" OR NOT id MATCHES "^[a-z][a-z0-9_]*$"
       OR NOT row_name_${id} MATCHES "^[a-z0-9.-]+$" OR NOT row_lanes_${id} MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "${where}: the family must be a C++ type name, the id a C++ name, the "
        "name lower-case letters, digits, '.' and '-', and the lanes a positive count")
    endif()
    if(NOT family IN_LIST families)
      list(APPEND families ${family})
      set(family_ids_${family} "")
      if(NOT arch STREQUAL "any")
        message(FATAL_ERROR "${where}: the first row of a family is portable (arch any)")
      endif()
    endif()
    list(APPEND family_ids_${family} ${id})
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${source})
      message(FATAL_ERROR "${where}: ${source} does not exist")
    endif()

    set(why "")
    if(arch STREQUAL "any")
      if(NOT "${flags}" STREQUAL "")
        message(FATAL_ERROR "${where}: a portable variant needs no flags")
      endif()
    elseif(NOT arch MATCHES "^(x86_64|aarch64)$")
      message(FATAL_ERROR "${where}: unknown architecture ${arch}")
    elseif(NOT FILECODE_ACCELERATED)
      set(why "FILECODE_ACCELERATED is OFF")
    elseif(NOT arch STREQUAL FILECODE_ARCH)
      set(why "the target is ${FILECODE_ARCH}, not ${arch}")
    elseif(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
      set(why "its flags are for GCC and Clang")
    else()
      filecode_probe_intrinsics(${id} ${arch} "${flags}" compiles)
      if(NOT compiles)
        set(why "its intrinsics do not compile with ${flags}")
      endif()
    endif()

    if(NOT "${why}" STREQUAL "")
      list(APPEND skipped ${id})
      set(FILECODE_VARIANT_WHY_${id} "${why}" PARENT_SCOPE)
      set(row_entry_${id} nullptr)
      continue()
    endif()

    list(APPEND built ${id})
    set(row_entry_${id} ${id})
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
      list(APPEND object_libraries ${library})
    endif()
  endforeach()

  # The rows as this build has them, grouped by family; file(CONFIGURE)
  # leaves the header alone when nothing in it changed, so a new configure
  # rebuilds nothing.
  set(rows "")
  foreach(family IN LISTS families)
    string(APPEND rows "FILECODE_VARIANT_FAMILY(${family})\n")
    foreach(id IN LISTS family_ids_${family})
      string(APPEND rows "FILECODE_VARIANT(${family}, ${id}, \"${row_name_${id}}\", "
        "${row_lanes_${id}}, ${row_entry_${id}}, ${row_needs_${id}})\n")
    endforeach()
    string(APPEND rows "FILECODE_VARIANT_FAMILY_END(${family})\n")
  endforeach()
  set(include_dir ${PROJECT_BINARY_DIR}/generated)
  file(CONFIGURE OUTPUT ${include_dir}/variant_rows.inc @ONLY CONTENT [=[
// Written by cmake/variants.cmake from the rows of digest/variant_list.cmake,
// for this build: edit the rows there. Each family's rows, in the list's order:
//   FILECODE_VARIANT_FAMILY(family)
//   FILECODE_VARIANT(family, id, name, lanes, entry, needs)   one per row
//   FILECODE_VARIANT_FAMILY_END(family)
// entry is the id where this build compiles the variant and nullptr where it
// does not. No include guard: the registry expands the rows more than once.
@rows@]=])
  target_include_directories(${target} PRIVATE ${include_dir})
  foreach(library IN LISTS object_libraries)
    target_include_directories(${library} PRIVATE ${include_dir})
  endforeach()

  set(FILECODE_VARIANTS_BUILT ${built} PARENT_SCOPE)
  set(FILECODE_VARIANTS_SKIPPED ${skipped} PARENT_SCOPE)
  set(FILECODE_VARIANT_OBJECT_LIBRARIES ${object_libraries} PARENT_SCOPE)
  set(FILECODE_VARIANT_INCLUDE_DIR ${include_dir} PARENT_SCOPE)
endfunction()
