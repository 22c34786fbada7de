// The rules by which the Windows program splits its command line: plain code,
// checked on every platform, and against the system's own splitter where there
// is one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "platform/windows_command_line.hpp"

namespace filecode {
namespace {

struct SplitCase {
  const wchar_t* line;
  std::vector<std::wstring> args;
};

// The examples of Microsoft's "Parsing C command-line arguments" and of the
// CommandLineToArgvW documentation, and the cases where the two parsers part.
const std::vector<SplitCase> split_cases = {
    // The documented table, after a program name.
    {LR"(p "abc" d e)", {L"p", L"abc", L"d", L"e"}},
    {LR"(p a\\b d"e f"g h)", {L"p", LR"(a\\b)", L"de fg", L"h"}},
    {LR"(p a\\\"b c d)", {L"p", LR"(a\"b)", L"c", L"d"}},
    {LR"(p a\\\\"b c" d e)", {L"p", LR"(a\\b c)", L"d", L"e"}},
    // The UCRT gives the single argument ab" c d here: its doubled quote
    // leaves the quoting open.
    {LR"(p a"b"" c d)", {L"p", L"ab\"", L"c", L"d"}},
    // Backslashes before quotes, inside and outside quotes.
    {LR"(p "hello\"there" "hello\\" "C:\Hello there.txt")",
     {L"p", L"hello\"there", LR"(hello\)", LR"(C:\Hello there.txt)"}},
    {LR"(p \"a \\\\\" \\\\"b c")", {L"p", L"\"a", LR"(\\")", LR"(\\b c)"}},
    {LR"(p a\b\\c\ \\)", {L"p", LR"(a\b\\c\)", LR"(\\)"}},
    // Empty arguments, blanks and unclosed quotes.
    {L"p \"\" x \"\"", {L"p", L"", L"x", L""}},
    {L"p \t a \t\t b \t", {L"p", L"a", L"b"}},
    {L"p a\"b c\"d \"e f", {L"p", L"ab cd", L"e f"}},
    // A quote inside a quoted argument: escaped, doubled, tripled. After a
    // doubled one the quoting is closed, so the blank ends the argument.
    {LR"(p "say \"hi\"")", {L"p", L"say \"hi\""}},
    {LR"(p "a""b c")", {L"p", L"a\"b", L"c"}},
    {LR"(p """x""" y)", {L"p", L"\"x\"", L"y"}},
    // The program name: to the next quote, or to the first blank, with no
    // escapes at all.
    {LR"("C:\Program Files\filecode.exe" -h)", {LR"(C:\Program Files\filecode.exe)", L"-h"}},
    {LR"(C:\dir\"odd"\filecode.exe x)", {LR"(C:\dir\"odd"\filecode.exe)", L"x"}},
    {LR"(C:\tools\ x)", {LR"(C:\tools\)", L"x"}},
    {LR"("a b"c d)", {L"a b", L"c", L"d"}},
    {LR"("unclosed name)", {L"unclosed name"}},
    {L" x y", {L"", L"x", L"y"}},
    {L"filecode.exe", {L"filecode.exe"}},
    {L"\"\"", {L""}},
    {L"", {}},
};

TEST(WindowsCommandLine, SplitsByTheDocumentedRules) {
  for (const SplitCase& c : split_cases) {
    EXPECT_EQ(platform::split_windows_command_line(c.line), c.args)
        << "line: " << ::testing::PrintToString(std::wstring(c.line));
  }
}

#if defined(_WIN32)
TEST(WindowsCommandLine, AgreesWithTheSystemSplitter) {
  // Looked up at run time: the tests may use SHELL32, the program must not.
  const HMODULE shell32 = ::LoadLibraryW(L"shell32.dll");
  ASSERT_NE(shell32, nullptr);
  using Splitter = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  const auto system_split = reinterpret_cast<Splitter>(
      reinterpret_cast<void (*)()>(::GetProcAddress(shell32, "CommandLineToArgvW")));
  ASSERT_NE(system_split, nullptr);
  for (const SplitCase& c : split_cases) {
    if (*c.line == L'\0') {
      continue;  // the system makes up the module's path for it
    }
    int count = 0;
    LPWSTR* const argv = system_split(c.line, &count);
    ASSERT_NE(argv, nullptr);
    const std::vector<std::wstring> expected(argv, argv + count);
    ::LocalFree(argv);
    EXPECT_EQ(platform::split_windows_command_line(c.line), expected)
        << "line: " << ::testing::PrintToString(std::wstring(c.line));
  }
  ::FreeLibrary(shell32);
}
#endif

}  // namespace
}  // namespace filecode
