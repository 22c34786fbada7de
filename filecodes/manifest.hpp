// One line of a manifest to check: this program's JSON Lines, GNU sha1sum's
// lines (either mark, escaped names), or BSD tags.
#pragma once

#include <string>
#include <string_view>

namespace filecodes {

struct ManifestLine {
  enum class What { entry, blank, malformed } what = What::blank;
  std::string path;      // the name's bytes (WTF-8 on Windows)
  std::string code;      // canonical, as the library prints it
  int kind = 0;          // FILECODE_SHA1 or FILECODE_CRC64
  const char* why = "";  // for a malformed line
};

// `text` is the line without its line feed. Blank lines, '#' comments and
// the records of files that could not be hashed are blank.
ManifestLine parse_manifest_line(std::string_view text);

}  // namespace filecodes
