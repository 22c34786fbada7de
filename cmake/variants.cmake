# Instruction-set specific digest variants. Each lives in its own source file,
# and only that file is compiled with the flags it needs, so nothing else can
# pick up instructions the CPU might lack. The dispatcher checks the CPU at run
# time before calling any of them.

set(FILECODE_X86_VARIANTS OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$"
   AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(FILECODE_X86_VARIANTS ON)
endif()

# filecode_add_variant(<target> <define> <source> <flags>...)
function(filecode_add_variant target define source)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    return()
  endif()
  target_sources(${target} PRIVATE ${source})
  set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "${ARGN}")
  target_compile_definitions(${target} PRIVATE ${define})
endfunction()

function(filecode_add_digest_variants target)
  if(NOT FILECODE_X86_VARIANTS)
    return()
  endif()
  filecode_add_variant(${target} FILECODE_HAVE_SHA1_SHANI
    digest/sha1_shani.cpp -msse4.1 -mssse3 -msha)
  filecode_add_variant(${target} FILECODE_HAVE_CRC64_PCLMUL
    digest/crc64_pclmul.cpp -msse4.1 -mssse3 -mpclmul)
  # The 256-bit variant is the path for AVX2-only CPUs: its file must not be
  # compiled with AVX-512 enabled, or EVEX instructions could creep in.
  filecode_add_variant(${target} FILECODE_HAVE_CRC64_VPCLMUL
    digest/crc64_vpclmul256.cpp -msse4.1 -mssse3 -mpclmul -mavx2 -mvpclmulqdq)
  filecode_add_variant(${target} FILECODE_HAVE_CRC64_VPCLMUL
    digest/crc64_vpclmul512.cpp -msse4.1 -mssse3 -mpclmul -mavx2 -mavx512f -mavx512bw
    -mavx512vl -mvpclmulqdq)
endfunction()
