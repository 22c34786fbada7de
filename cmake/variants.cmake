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

# filecode_add_digest_variants(<target> <registry source>)
# Adds every portable variant to <target>, makes an object library of each
# accelerated variant this target can run, and sets the FILECODE_VARIANT_*
# variables in the caller: ..._BUILT (ids compiled), ..._SKIPPED (ids not
# compiled, with the reason in FILECODE_VARIANT_WHY_<id>), ..._OBJECT_LIBRARIES
# (whose objects the caller puts into the library that holds <target>'s).
function(filecode_add_digest_variants target registry)
  set(list_file ${PROJECT_SOURCE_DIR}/digest/internal/variant_list.hpp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} rows REGEX "^FILECODE_(SHA1|CRC64|SHA1_MANY)_VARIANT\\(")
  if(NOT rows)
    message(FATAL_ERROR "${list_file} declares no variant")
  endif()

  # id, name, (lanes, for the multi-stream family only,) arch, source, flags,
  # needs; any spaces or tabs after a comma.
  set(c ",[ \t]*")
  set(row_pattern
    "^FILECODE_(SHA1|CRC64|SHA1_MANY)_VARIANT\\(([a-z0-9_]+)${c}\"([^\"]+)\"${c}([0-9]+${c})?([a-z0-9_]+)${c}\"([^\"]+)\"${c}\"([^\"]*)\"${c}(.+)\\)$")
  set(built "")
  set(skipped "")
  set(object_libraries "")
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "${row_pattern}")
      message(FATAL_ERROR "${list_file}: cannot read the row\n  ${row}")
    endif()
    set(family ${CMAKE_MATCH_1})
    set(id ${CMAKE_MATCH_2})
    set(lanes "${CMAKE_MATCH_4}")
    set(arch ${CMAKE_MATCH_5})
    set(source ${CMAKE_MATCH_6})
    set(flags "${CMAKE_MATCH_7}")
    if((family STREQUAL "SHA1_MANY" AND lanes STREQUAL "") OR
       (NOT family STREQUAL "SHA1_MANY" AND NOT lanes STREQUAL ""))
      message(FATAL_ERROR "${list_file}: the row of ${id} must have a lane count if, and only "
        "if, it is a multi-stream SHA-1 variant")
    endif()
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
      filecode_probe_intrinsics(${id} ${arch} "${flags}" compiles)
      if(NOT compiles)
        set(why "its intrinsics do not compile with ${flags}")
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
      list(APPEND object_libraries ${library})
    endif()
  endforeach()

  set(FILECODE_VARIANTS_BUILT ${built} PARENT_SCOPE)
  set(FILECODE_VARIANTS_SKIPPED ${skipped} PARENT_SCOPE)
  set(FILECODE_VARIANT_OBJECT_LIBRARIES ${object_libraries} PARENT_SCOPE)
endfunction()
