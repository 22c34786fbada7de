// What the program needs of the operating system besides the library: native
// names and their byte forms, the standard streams and the terminal, input
// files for lists and manifests, files read at any offset and temporary
// ones, whether a name is a folder, and the words and texts of the system's
// error causes. One implementation per OS.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace filecodes {

#if defined(_WIN32)
using NativeChar = wchar_t;
#else
using NativeChar = char;
#endif
using NativeString = std::basic_string<NativeChar>;

// The bytes a native name is written as: itself on POSIX, WTF-8 on Windows.
std::string name_bytes(const NativeString& name);
// The native name for bytes read from a list or a manifest; nullopt if no
// name can be spelled so (a NUL byte; on Windows, bytes that are not WTF-8).
std::optional<NativeString> native_name(std::string_view bytes);
NativeString native_literal(std::string_view ascii);

void prepare_process();

enum class Stream { out, err };
bool is_terminal(Stream stream);
// Columns of the terminal on standard error, or 0 if unknown.
unsigned terminal_width();

enum class WriteStatus { ok, closed, failed };
// Writes all of `text`; closed: the reader is gone (a broken pipe).
WriteStatus write_all(Stream stream, std::string_view text, std::string& why);

// A list or manifest, or standard input for "-".
class Input {
 public:
  virtual ~Input() = default;
  // Bytes read into buffer (0 at the end), or -1 with `why` set.
  virtual long read(char* buffer, std::size_t size, std::string& why) = 0;
};
// nullptr with `why` set if it cannot be opened.
std::unique_ptr<Input> open_input(const NativeString& path, std::string& why);

// A file read at any offset, so that what a run cannot hold in memory is
// read again when it is needed: a manifest's lines, or what went into a
// temporary file (standard input, records held back), which is gone once
// closed.
class FileAt {
 public:
  virtual ~FileAt() = default;
  // Bytes read at `offset` (0 at the end), or -1 with `why` set.
  virtual long read_at(std::uint64_t offset, char* buffer, std::size_t size, std::string& why) = 0;
  // Writes after what the file holds; false with `why` set.
  virtual bool append(std::string_view bytes, std::string& why) = 0;
};
// nullptr with `why` set if it cannot be opened.
std::unique_ptr<FileAt> open_file_at(const NativeString& path, std::string& why);
// In TMPDIR (or /tmp) on POSIX, in the user's temporary folder on Windows.
std::unique_ptr<FileAt> create_temporary(std::string& why);

// Whether `path` names a folder, symbolic links followed (on Windows, where
// a link to a folder is marked as one, not followed); false as well when it
// names nothing, which the hashing then reports.
bool is_directory(const NativeString& path);

// Where --cache keeps its file by default: $XDG_CACHE_HOME/filecodes/
// codes.sqlite, or ~/.cache/filecodes/codes.sqlite (XDG's default); on
// Windows %LOCALAPPDATA%\filecodes\codes.sqlite. Nothing where neither is
// set.
std::optional<NativeString> default_cache_path();

// The word of a record's "error" for a system's cause (errno, GetLastError())
// and the system's text for it; error_words.hpp builds on them.
std::string cause_word(int cause);
std::string cause_message(int cause);
// Whether `cause`, from opening or reading `path`, was the system refusing a
// folder as a file in words that say otherwise: Windows says "access denied";
// POSIX says EISDIR, which cause_word knows.
bool denied_as_folder(int cause, const NativeString& path);

}  // namespace filecodes
