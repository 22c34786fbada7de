#include "platform/windows_command_line.hpp"

#include <cstddef>

namespace filecode::platform {

namespace {

bool is_blank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

}  // namespace

std::vector<std::wstring> split_windows_command_line(std::wstring_view line) {
  std::vector<std::wstring> args;
  if (line.empty()) {
    return args;
  }

  std::size_t at = 0;
  if (line.front() == L'"') {
    const std::size_t close = line.find(L'"', 1);
    args.emplace_back(line.substr(1, close == std::wstring_view::npos ? close : close - 1));
    at = close == std::wstring_view::npos ? line.size() : close + 1;
  } else {
    while (at < line.size() && !is_blank(line[at])) {
      ++at;
    }
    args.emplace_back(line.substr(0, at));
  }

  while (true) {
    while (at < line.size() && is_blank(line[at])) {
      ++at;
    }
    if (at == line.size()) {
      return args;
    }
    std::wstring& arg = args.emplace_back();
    bool quoted = false;
    std::size_t backslashes = 0;
    for (; at < line.size() && (quoted || !is_blank(line[at])); ++at) {
      const wchar_t c = line[at];
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      if (c != L'"') {
        arg.append(backslashes, L'\\');
        backslashes = 0;
        arg += c;
        continue;
      }
      arg.append(backslashes / 2, L'\\');
      if (backslashes % 2 == 1) {
        arg += L'"';
      } else if (quoted && at + 1 < line.size() && line[at + 1] == L'"') {
        arg += L'"';
        ++at;
        quoted = false;
      } else {
        quoted = !quoted;
      }
      backslashes = 0;
    }
    arg.append(backslashes, L'\\');
  }
}

}  // namespace filecode::platform
