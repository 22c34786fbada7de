// The C interface: C types in, C types out. Like everything in the library it
// uses nothing of the C++ runtime (no exceptions, no RTTI, no C++ allocation,
// no guarded statics), so C programs link it with the C compiler alone.
#include "filecode/filecode.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <type_traits>

#include "digest/crc64.hpp"
#include "digest/sha1.hpp"
#include "file_code/frame.hpp"
#include "library/error_codes.hpp"

namespace {

using filecode::CodeKind;
using filecode::FileCode;
using filecode::digest::Sha1State;

// The caller's state is a Sha1State, plain data that any bytes are safe for:
// it may be copied bytewise, as C code will, or taken to another process.
static_assert(sizeof(Sha1State) <= sizeof(filecode_sha1_state));
// The state's Sha1State is built at the start of opaque, so opaque's alignment of 8 must be enough
// for it.
static_assert(alignof(Sha1State) <= alignof(filecode_sha1_state));
// Trivially copyable and destructible is what lets C code copy a state with memcpy, or drop it,
// and still have a valid Sha1State.
static_assert(std::is_trivially_copyable_v<Sha1State> &&
              std::is_trivially_destructible_v<Sha1State>);
// Callers allocate filecode_sha1_state themselves, so its size and alignment cannot change without
// breaking programs built against this header.
static_assert(sizeof(filecode_sha1_state) == 128 && alignof(filecode_sha1_state) == 8,
              "the state's size and alignment are part of the ABI");

// hand_over writes up to max_code_length digits and then a NUL, so the longest code plus its NUL
// must fill FILECODE_CODE_SIZE exactly.
static_assert(filecode::max_code_length + 1 == FILECODE_CODE_SIZE);
static_assert(filecode::digest::sha1_digest_size == FILECODE_SHA1_SIZE);

// The Sha1State was created in opaque by placement new in filecode_sha1_init; std::launder gives a
// pointer that may be used to reach that object.
Sha1State& sha1_of(filecode_sha1_state* state) {
  return *std::launder(reinterpret_cast<Sha1State*>(state->opaque));
}

// Maps the C constants to CodeKind; on false, out is left untouched and the caller refuses the
// call.
bool kind_of(int kind, CodeKind& out) {
  switch (kind) {
    case FILECODE_SHA1:
      out = CodeKind::sha1;
      return true;
    case FILECODE_CRC64:
      out = CodeKind::crc64;
      return true;
    default:
      return false;
  }
}

// Copies the code out, or the empty code on failure, and returns the error.
int hand_over(const FileCode& result, char* code) {
  const int error = filecode::library::error_of(result.status);
  // On failure no digits are copied, so code becomes "" whatever digits holds. A SHA-1 success
  // copies 40 digits, and the NUL lands in code[40].
  const std::size_t size = error == FILECODE_OK ? result.size : 0;
  std::memcpy(code, result.digits.data(), size);
  code[size] = '\0';
  return error;
}

// The answer for an argument check, before anything is opened.
int refuse(int error, char* code) {
  // Only code[0] is written, which is enough to make code the empty string.
  code[0] = '\0';
  return error;
}

template <typename Char>
std::size_t length_of(const Char* path) {
  // Chosen at compile time: strlen for UTF-8 paths, wcslen for the wide paths of the _w form.
  if constexpr (std::is_same_v<Char, char>) {
    return std::strlen(path);
  } else {
    return std::wcslen(path);
  }
}

template <typename Char>
int file_code_at(int kind, const Char* path, char* code) noexcept {
  // Kind is checked before path, so an unknown kind with a NULL path gives FILECODE_E_KIND, and no
  // file is opened either way.
  CodeKind code_kind{};
  if (!kind_of(kind, code_kind)) {
    return refuse(FILECODE_E_KIND, code);
  }
  // NULL is tested before path[0] is read, so a NULL path is never dereferenced.
  if (path == nullptr || path[0] == 0) {
    return refuse(FILECODE_E_PATH, code);
  }
  return hand_over(filecode::file_code(code_kind, path, length_of(path)), code);
}

// Takes a file the caller already opened, so only the kind is checked; there is no path to test.
int open_file_code(int kind, filecode::platform::InputFile file, char* code) noexcept {
  CodeKind code_kind{};
  if (!kind_of(kind, code_kind)) {
    return refuse(FILECODE_E_KIND, code);
  }
  return hand_over(filecode::file_code(code_kind, file), code);
}

}  // namespace

extern "C" {

unsigned filecode_version(void) noexcept {
  // For example, 1.5.0 gives 1 * 10000 + 5 * 100 + 0 = 10500.
  return FILECODE_VERSION_MAJOR * 10000U + FILECODE_VERSION_MINOR * 100U + FILECODE_VERSION_PATCH;
}

void filecode_sha1_init(filecode_sha1_state* state) noexcept {
  // Zeroing all 128 bytes first gives defined contents to the bytes past the Sha1State as well, so
  // a state copied or saved whole has no indeterminate bytes.
  std::memset(state, 0, sizeof *state);
  filecode::digest::sha1_init(*::new (static_cast<void*>(state->opaque)) Sha1State);
}

void filecode_sha1_update(filecode_sha1_state* state, const void* data, size_t size) noexcept {
  // Returning early keeps a NULL data with size 0 away from sha1_update.
  if (size == 0) {
    return;
  }
  filecode::digest::sha1_update(sha1_of(state), {static_cast<const std::uint8_t*>(data), size});
}

void filecode_sha1_final(filecode_sha1_state* state,
                         unsigned char digest[FILECODE_SHA1_SIZE]) noexcept {
  const filecode::digest::Sha1Sum sum = filecode::digest::sha1_finish(sha1_of(state));
  std::memcpy(digest, sum.data(), sum.size());
}

void filecode_sha1(const void* data, size_t size,
                   unsigned char digest[FILECODE_SHA1_SIZE]) noexcept {
  // Unlike update, size 0 is passed through here as an empty span.
  const filecode::digest::Sha1Sum sum =
      filecode::digest::sha1({static_cast<const std::uint8_t*>(data), size});
  std::memcpy(digest, sum.data(), sum.size());
}

uint64_t filecode_crc64(uint64_t crc, const void* data, size_t size) noexcept {
  // An empty piece leaves the running CRC unchanged, so crc is returned as given, and NULL data
  // never reaches crc64.
  if (size == 0) {
    return crc;
  }
  return filecode::digest::crc64(crc, {static_cast<const std::uint8_t*>(data), size});
}

int filecode_file_code(int kind, const char* path, char code[FILECODE_CODE_SIZE]) noexcept {
  return file_code_at(kind, path, code);
}

#if defined(_WIN32)
int filecode_file_code_w(int kind, const wchar_t* path, char code[FILECODE_CODE_SIZE]) noexcept {
  return file_code_at(kind, path, code);
}
#endif

#if !defined(_WIN32)
int filecode_fd_code(int kind, int fd, char code[FILECODE_CODE_SIZE]) noexcept {
  // The descriptor is put into an InputFile as it is, with no check here.
  filecode::platform::InputFile file;
  file.fd = fd;
  return open_file_code(kind, file, code);
}
#else
int filecode_handle_code(int kind, void* handle, char code[FILECODE_CODE_SIZE]) noexcept {
  filecode::platform::InputFile file;
  file.handle = handle;
  return open_file_code(kind, file, code);
}
#endif

uint64_t filecode_crc64_combine(uint64_t crc_a, uint64_t crc_b, uint64_t size_b) noexcept {
  return filecode::digest::crc64_combine(crc_a, crc_b, size_b);
}

void filecode_sha1_code(const unsigned char digest[FILECODE_SHA1_SIZE],
                        char code[FILECODE_CODE_SIZE]) noexcept {
  filecode::sha1_text(digest, code);
}

void filecode_crc64_code(uint64_t crc, char code[FILECODE_CODE_SIZE]) noexcept {
  filecode::crc64_text(crc, code);
}

const char* filecode_variant(int kind) noexcept {
  switch (kind) {
    case FILECODE_SHA1:
      return filecode::digest::sha1_variant_name();
    case FILECODE_CRC64:
      return filecode::digest::crc64_variant_name();
    default:
      // Unknown kinds get "" rather than NULL.
      return "";
  }
}

const char* filecode_strerror(int error) noexcept {
  // Each text is a string literal with static storage, so callers may keep the pointer; values not
  // listed fall to "unknown error".
  switch (error) {
    case FILECODE_OK:
      return "no error";
    case FILECODE_E_KIND:
      return "unknown kind of code";
    case FILECODE_E_PATH:
      return "no path given";
    case FILECODE_E_OPEN:
      return "the file cannot be opened";
    case FILECODE_E_READ:
      return "the file cannot be read to its end";
    case FILECODE_E_NOMEM:
      return "out of memory";
    case FILECODE_E_STOPPED:
      return "the batch was stopped";
    case FILECODE_E_OPTIONS:
      return "the batch's options are not known to this library";
    case FILECODE_E_CHANGED:
      return "the file changed while it was read";
    default:
      return "unknown error";
  }
}

}  // extern "C"
