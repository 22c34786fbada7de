// JSON lines go through nlohmann-json; the other forms are read the way GNU
// sha1sum -c reads them: leading blanks skipped, a leading backslash meaning an
// escaped name, two characters between code and name (" " or " *"; one space
// as BSD's reversed form writes it), and "ALGO (name) = code" for tags.
#include "filecodes/manifest.hpp"

#include <filecode/filecode.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "filecodes/text.hpp"

namespace filecodes {

namespace {

ManifestLine malformed(const char* why) {
  ManifestLine line;
  line.what = ManifestLine::What::malformed;
  line.why = why;
  return line;
}

// Sets kind and code from a code whose kind is told by its form: SHA-1 has 40
// hex digits, CRC-64 at most 20 decimal ones.
bool take_code(ManifestLine& line, std::string_view code, int kind) {
  std::optional<std::string> canonical;
  if (kind != FILECODE_CRC64 && (canonical = canonical_sha1(code))) {
    line.kind = FILECODE_SHA1;
  } else if (kind != FILECODE_SHA1 && (canonical = canonical_crc64(code))) {
    line.kind = FILECODE_CRC64;
  } else {
    return false;
  }
  line.code = std::move(*canonical);
  return true;
}

// The records this program writes, when their path needs no escape, read
// without a JSON parser: nlohmann-json takes over ten times as long as the
// rest of a line's handling, and a check of many small files would wait on
// it. Anything else, or anything off this exact shape, goes to the parser.
std::optional<ManifestLine> parse_own_record(std::string_view text) {
  constexpr std::string_view head = "{\"path\":\"";
  constexpr std::string_view middle = "\",\"code\":\"";
  if (!text.starts_with(head)) {
    return std::nullopt;
  }
  text.remove_prefix(head.size());
  const std::size_t path_end = text.find('"');
  if (path_end == std::string_view::npos || path_end == 0) {
    return std::nullopt;
  }
  const std::string_view path = text.substr(0, path_end);
  for (const char c : path) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      return std::nullopt;
    }
  }
  text.remove_prefix(path_end);
  if (!text.starts_with(middle)) {
    return std::nullopt;
  }
  text.remove_prefix(middle.size());
  const std::size_t code_end = text.find('"');
  if (code_end == std::string_view::npos) {
    return std::nullopt;
  }
  ManifestLine line;
  if (!take_code(line, text.substr(0, code_end), 0)) {
    return std::nullopt;
  }
  text.remove_prefix(code_end + 1);
  if (text.starts_with(",\"size\":")) {
    text.remove_prefix(8);
    const std::size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos) {
      return std::nullopt;
    }
    text.remove_prefix(digits);
  }
  if (text != "}" || !valid_utf8(path)) {
    return std::nullopt;
  }
  line.path = path;
  line.what = ManifestLine::What::entry;
  return line;
}

ManifestLine parse_json(std::string_view text) {
  if (std::optional<ManifestLine> line = parse_own_record(text)) {
    return std::move(*line);
  }
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) {
    return malformed("not a JSON object");
  }
  ManifestLine line;
  const auto path = record.find("path");
  const auto path_base64 = record.find("path_base64");
  if (path != record.end() && path->is_string()) {
    line.path = path->get<std::string>();
  } else if (path_base64 != record.end() && path_base64->is_string()) {
    std::optional<std::string> bytes = base64_decode(path_base64->get<std::string>());
    if (!bytes) {
      return malformed("path_base64 is not base64");
    }
    line.path = std::move(*bytes);
  } else {
    return malformed("no \"path\" or \"path_base64\"");
  }
  const auto code = record.find("code");
  if (code == record.end() || !code->is_string()) {
    return malformed("no \"code\"");
  }
  const std::string& text_code = code->get_ref<const std::string&>();
  if (text_code.empty()) {
    // A file that could not be hashed when the manifest was made: there is
    // nothing to check it against.
    if (record.contains("error")) {
      return {};
    }
    return malformed("an empty code");
  }
  if (!take_code(line, text_code, 0)) {
    return malformed("the code is neither SHA-1 nor CRC-64");
  }
  if (line.path.empty()) {
    return malformed("an empty path");
  }
  line.what = ManifestLine::What::entry;
  return line;
}

}  // namespace

ManifestLine parse_manifest_line(std::string_view text) {
  // A manifest written on Windows ends its lines in CR LF; GNU's escaping
  // keeps a carriage return out of any name, so it can only be that.
  if (!text.empty() && text.back() == '\r') {
    text.remove_suffix(1);
  }
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos || text[first] == '#') {
    return {};
  }
  text.remove_prefix(first);
  if (text.front() == '{') {
    return parse_json(text);
  }
  const bool escaped = text.front() == '\\';
  if (escaped) {
    text.remove_prefix(1);
  }

  ManifestLine line;
  std::string_view name;
  int tag_kind = 0;
  if (text.starts_with("SHA1 (")) {
    tag_kind = FILECODE_SHA1;
  } else if (text.starts_with("CRC64 (")) {
    tag_kind = FILECODE_CRC64;
  }
  if (tag_kind != 0) {
    text.remove_prefix(text.find('(') + 1);
    const std::size_t close = text.rfind(") = ");
    if (close == std::string_view::npos) {
      return malformed("a tag line without \") = \"");
    }
    name = text.substr(0, close);
    if (!take_code(line, text.substr(close + 4), tag_kind)) {
      return malformed("the code does not fit the tag");
    }
  } else {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) {
      return malformed("no name after the code");
    }
    if (!take_code(line, text.substr(0, space), 0)) {
      return malformed("the code is neither SHA-1 nor CRC-64");
    }
    name = text.substr(space + 1);
    if (!name.empty() && (name.front() == ' ' || name.front() == '*')) {
      name.remove_prefix(1);
    }
  }
  if (name.empty()) {
    return malformed("an empty name");
  }
  if (escaped) {
    std::optional<std::string> unescaped = sum_name_unescape(name);
    if (!unescaped) {
      return malformed("a backslash before something other than \\, n or r");
    }
    line.path = std::move(*unescaped);
  } else {
    line.path = name;
  }
  line.what = ManifestLine::What::entry;
  return line;
}

}  // namespace filecodes
