// The C interface, called as a program calls it: published vectors, the
// streaming and chaining rules against one-shot and outside results, the file
// codes against what the real tool prints for the same files, every error
// value, and many threads making their first calls at once.
#include <gtest/gtest.h>

#include <filecode/filecode.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "support/expected_output.hpp"
#include "support/held_files.hpp"
#include "support/oracles.hpp"
#include "support/temp_dir.hpp"
#if defined(FILECODE_EXE)
#include "support/tool.hpp"
#endif
#if defined(_WIN32)
#include "support/wide.hpp"
#endif

extern "C" int filecode_header_compiles_as_c99(void);

namespace filecode {
namespace {

using testing::as_bytes;
using testing::library_crc64_of;
using testing::library_sha1_hex;
using testing::random_bytes;
using testing::TempDir;

std::string sha1_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, 20> digest{};
  filecode_sha1(bytes.data(), bytes.size(), digest.data());
  return testing::upper_hex(digest);
}

struct FileCodeResult {
  int error;
  std::string code;
};

FileCodeResult file_code_of(int kind, const char* path) {
  std::array<char, FILECODE_CODE_SIZE> code;
  code.fill('x');  // the call must write the code, or the empty code
  const int error = filecode_file_code(kind, path, code.data());
  return {error, std::string(code.data(), strnlen(code.data(), code.size()))};
}

TEST(LibraryInterface, PublishedVectors) {
  // FIPS 180-4 and its examples, and the CRC catalogue's check value.
  EXPECT_EQ(sha1_hex(as_bytes("")), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(sha1_hex(as_bytes("abc")), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(sha1_hex(as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
  const std::string million(1000000, 'a');
  EXPECT_EQ(sha1_hex(as_bytes(million)), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");

  EXPECT_EQ(filecode_crc64(0, "123456789", 9), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(filecode_crc64(0, nullptr, 0), 0U);
  EXPECT_EQ(filecode_crc64(0x1234, nullptr, 0), 0x1234U);
}

TEST(LibraryInterface, EveryCutOfAMessageGivesTheOneShotResult) {
  // Long enough for two SHA-1 blocks and the folding paths of the CRC; every
  // pair of cuts makes three pieces, empty ones included.
  const std::vector<std::uint8_t> message = random_bytes(150, 7);
  const std::string expected_sha1 = library_sha1_hex(message);
  const std::uint64_t expected_crc = library_crc64_of(message);
  ASSERT_EQ(sha1_hex(message), expected_sha1);
  ASSERT_EQ(filecode_crc64(0, message.data(), message.size()), expected_crc);

  for (std::size_t first = 0; first <= message.size(); ++first) {
    for (std::size_t second = first; second <= message.size(); ++second) {
      const std::uint8_t* data = message.data();
      filecode_sha1_state state;
      filecode_sha1_init(&state);
      filecode_sha1_update(&state, data, first);
      filecode_sha1_update(&state, data + first, second - first);
      filecode_sha1_update(&state, data + second, message.size() - second);
      std::array<unsigned char, 20> digest{};
      filecode_sha1_final(&state, digest.data());
      ASSERT_EQ(testing::upper_hex(digest), expected_sha1) << first << ' ' << second;

      std::uint64_t crc = filecode_crc64(0, data, first);
      crc = filecode_crc64(crc, data + first, second - first);
      crc = filecode_crc64(crc, data + second, message.size() - second);
      ASSERT_EQ(crc, expected_crc) << first << ' ' << second;
    }
  }
}

TEST(LibraryInterface, StateIsPlainDataThatCanBeCopiedAndRestarted) {
  // A copy taken midway finishes on its own; a state used up by final starts
  // over with init; NULL with size 0 is no bytes.
  const std::string text = "The quick brown fox jumps over the lazy dog";
  filecode_sha1_state state;
  filecode_sha1_init(&state);
  filecode_sha1_update(&state, nullptr, 0);
  filecode_sha1_update(&state, text.data(), 10);
  filecode_sha1_state copy;
  std::memcpy(&copy, &state, sizeof state);
  filecode_sha1_update(&copy, text.data() + 10, text.size() - 10);
  std::array<unsigned char, 20> digest{};
  filecode_sha1_final(&copy, digest.data());
  EXPECT_EQ(testing::upper_hex(digest), "2FD4E1C67A2D28FCED849EE1BB76E7391B93EB12");

  filecode_sha1_final(&state, digest.data());
  EXPECT_EQ(testing::upper_hex(digest), library_sha1_hex(as_bytes(text.substr(0, 10))));
  filecode_sha1_init(&state);
  filecode_sha1_final(&state, digest.data());
  EXPECT_EQ(testing::upper_hex(digest), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");

  EXPECT_EQ(filecode_header_compiles_as_c99(), 1);
}

TEST(LibraryInterface, AnyStateIsSafeToContinue) {
  // A state that was never initialised, zero-filled or full of garbage, must
  // not crash update or final; its digest means nothing.
  const std::vector<std::uint8_t> data = random_bytes(200, 11);
  for (const int fill : {0x00, 0xFF, 0x3F, 0xA5}) {
    filecode_sha1_state state;
    std::memset(&state, fill, sizeof state);
    filecode_sha1_update(&state, data.data(), 1);
    filecode_sha1_update(&state, data.data(), data.size());
    std::array<unsigned char, FILECODE_SHA1_SIZE> digest{};
    filecode_sha1_final(&state, digest.data());
  }
  filecode_sha1_state zero;
  std::memset(&zero, 0, sizeof zero);
  std::array<unsigned char, FILECODE_SHA1_SIZE> digest{};
  filecode_sha1_final(&zero, digest.data());
}

#if defined(FILECODE_EXE)
TEST(LibraryInterface, StateSavedToAFileIsFinishedByAnotherProcess) {
  // Begun here, across a block boundary and with a partial block pending,
  // saved bytewise, and finished by a separate C program.
  const std::string text = "The quick brown fox jumps over the lazy dog, again and again and";
  const std::string rest = " again, until the end";
  for (const std::size_t begun : {std::size_t{0}, std::size_t{10}, text.size()}) {
    filecode_sha1_state state;
    filecode_sha1_init(&state);
    filecode_sha1_update(&state, text.data(), begun);
    const TempDir dir;
    const std::string saved = dir.write_file(
        "state", std::span(reinterpret_cast<const std::uint8_t*>(&state), sizeof state));
    const std::string tail = text.substr(begun) + rest;
    const testing::ToolCommand command =
        testing::program_command(FILECODE_STATE_CHILD, {"sha1_state_child", saved, tail});
    const testing::ProcessResult run = testing::run_process(command.program, command.argv);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, library_sha1_hex(as_bytes(text + rest))) << begun;
  }
}
#endif

TEST(LibraryInterface, CodeTextIsWhatTheToolPrints) {
  for (const std::string& text : {std::string(), std::string("abc"), std::string(1000, 'x')}) {
    std::array<unsigned char, FILECODE_SHA1_SIZE> digest{};
    filecode_sha1(text.data(), text.size(), digest.data());
    std::array<char, FILECODE_CODE_SIZE> code;
    code.fill('x');
    filecode_sha1_code(digest.data(), code.data());
    EXPECT_EQ(std::string(code.data()), library_sha1_hex(as_bytes(text)));
  }
  // Both ends, the top bit, and one from each digit count.
  std::vector<std::uint64_t> values = {
      0, 1, 9, 10, 0x8000000000000000ULL, 0x995DC9BBDF1939FAULL, ~std::uint64_t{0}};
  for (std::uint64_t power = 1; power <= 1000000000000000000ULL; power *= 10) {
    values.push_back(power - 1);
    values.push_back(power);
  }
  for (const std::uint64_t value : values) {
    std::array<char, FILECODE_CODE_SIZE> code;
    code.fill('x');
    filecode_crc64_code(value, code.data());
    EXPECT_EQ(std::string(code.data()), std::to_string(value));
  }
  EXPECT_EQ(std::string(FILECODE_VERSION_STRING), std::to_string(FILECODE_VERSION_MAJOR) + "." +
                                                      std::to_string(FILECODE_VERSION_MINOR) + "." +
                                                      std::to_string(FILECODE_VERSION_PATCH));
}

// CRC-64 combination the way zlib once did it, written independently of the
// library: the 64 x 64 matrix over GF(2) that appends one zero bit to the
// register, squared up to the length's powers of two.
class ZeroAppender {
 public:
  using Matrix = std::array<std::uint64_t, 64>;  // column i: the image of bit i

  static std::uint64_t times(const Matrix& m, std::uint64_t vector) {
    std::uint64_t sum = 0;
    for (int i = 0; vector != 0; ++i, vector >>= 1) {
      if ((vector & 1) != 0) {
        sum ^= m[static_cast<std::size_t>(i)];
      }
    }
    return sum;
  }
  static Matrix square(const Matrix& m) {
    Matrix result{};
    for (std::size_t i = 0; i < 64; ++i) {
      result[i] = times(m, m[i]);
    }
    return result;
  }

  static std::uint64_t combine(std::uint64_t crc_a, std::uint64_t crc_b, std::uint64_t size_b) {
    Matrix one_bit{};
    one_bit[0] = 0xC96C5795D7870F42ULL;  // the reflected ECMA-182 polynomial
    for (std::size_t i = 1; i < 64; ++i) {
      one_bit[i] = std::uint64_t{1} << (i - 1);
    }
    Matrix step = square(square(square(one_bit)));  // one zero byte
    std::uint64_t register_a = crc_a;
    for (; size_b != 0; size_b >>= 1, step = square(step)) {
      if ((size_b & 1) != 0) {
        register_a = times(step, register_a);
      }
    }
    return register_a ^ crc_b;
  }
};

TEST(LibraryInterface, Crc64CombineMatchesOnePass) {
  // Every cut of a message, against the CRC in one pass.
  const std::vector<std::uint8_t> message = random_bytes(1500, 21);
  const std::uint64_t whole = library_crc64_of(message);
  for (std::size_t cut = 0; cut <= message.size(); ++cut) {
    const std::uint64_t a = filecode_crc64(0, message.data(), cut);
    const std::uint64_t b = filecode_crc64(0, message.data() + cut, message.size() - cut);
    ASSERT_EQ(filecode_crc64_combine(a, b, message.size() - cut), whole) << cut;
  }
  // Runs of zeros as long as is quick to CRC for real, after some data.
  const std::vector<std::uint8_t> zeros(std::size_t{1} << 24, 0);
  for (const std::size_t size : {std::size_t{1} << 16, (std::size_t{1} << 20) + 7, zeros.size()}) {
    const std::uint64_t head = filecode_crc64(0, message.data(), message.size());
    const std::uint64_t run = filecode_crc64(0, zeros.data(), size);
    EXPECT_EQ(filecode_crc64_combine(head, run, size), filecode_crc64(head, zeros.data(), size))
        << size;
  }
  // Lengths up to 2^40 and beyond, against the matrix method.
  std::vector<std::uint64_t> sizes = {
      0, 1, 2, 3, 8, 1000, 0xFFFFFFFFULL, 0x100000001ULL, ~std::uint64_t{0}};
  for (int bits = 30; bits <= 40; ++bits) {
    sizes.push_back(std::uint64_t{1} << bits);
    sizes.push_back((std::uint64_t{1} << bits) - 1);
    sizes.push_back((std::uint64_t{1} << bits) + 12345);
  }
  for (const std::uint64_t size : sizes) {
    for (const auto& [a, b] :
         {std::pair{0x995DC9BBDF1939FAULL, 0x0123456789ABCDEFULL}, std::pair{~0ULL, 0ULL}}) {
      EXPECT_EQ(filecode_crc64_combine(a, b, size), ZeroAppender::combine(a, b, size)) << size;
    }
  }
}

#if defined(FILECODE_EXE)
// What the tool prints for the file: the code between the quotes.
std::string tool_code(const char* hash, const std::string& path) {
  const testing::ProcessResult run =
      testing::run_tool({"filecode", "-hash", hash, "-inputfile", path});
  const std::string prefix(testing::result_prefix);
  const std::string suffix(testing::result_suffix);
  if (run.status != 0 || run.out.size() < prefix.size() + suffix.size() ||
      run.out.compare(0, prefix.size(), prefix) != 0 ||
      run.out.compare(run.out.size() - suffix.size(), suffix.size(), suffix) != 0) {
    ADD_FAILURE() << "unexpected output from the tool: " << run.out << run.err;
    return "?";
  }
  return run.out.substr(prefix.size(), run.out.size() - prefix.size() - suffix.size());
}

TEST(LibraryFileCode, SameCodesAsTheTool) {
  const TempDir dir;
  struct Case {
    std::string what;
    std::string path;
    int error;  // as filecode_file_code reports it
  };
  std::vector<Case> cases;
  for (const std::size_t size : {0U, 1U, 32767U, 32768U, 32769U}) {
    cases.push_back({"size " + std::to_string(size),
                     dir.write_file("f" + std::to_string(size), random_bytes(size, size)),
                     FILECODE_OK});
  }
  cases.push_back({"missing", (dir.path() / "absent").string(), FILECODE_E_OPEN});
#if defined(_WIN32)
  cases.push_back({"a directory", dir.path().string(), FILECODE_E_OPEN});
#else
  cases.push_back({"a directory", dir.path().string(), FILECODE_E_READ});
  // Opens, but the first read fails: nothing is mapped at address 0.
  cases.push_back({"unreadable contents", "/proc/self/mem", FILECODE_E_READ});
  if (geteuid() != 0) {  // root reads files whatever their mode
    const std::string locked = dir.write_file("locked", "abc");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    cases.push_back({"no permission", locked, FILECODE_E_OPEN});
  }
#endif
  for (const Case& c : cases) {
    for (const auto& [kind, hash] : {std::pair{FILECODE_SHA1, "sha1"}, {FILECODE_CRC64, "crc64"}}) {
      const FileCodeResult got = file_code_of(kind, c.path.c_str());
      EXPECT_EQ(got.code, tool_code(hash, c.path)) << c.what << ", " << hash;
      EXPECT_EQ(got.error, c.error) << c.what << ", " << hash;
      EXPECT_EQ(got.code.empty(), got.error != FILECODE_OK) << c.what << ", " << hash;
    }
  }
}
#endif

TEST(LibraryFileCode, CodesOfKnownContents) {
  const TempDir dir;
  const std::string digits = dir.write_file("digits", "123456789");
  EXPECT_EQ(file_code_of(FILECODE_SHA1, digits.c_str()).code,
            "F7C3BC1D808E04732ADF679965CCC34CA7AE3441");
  EXPECT_EQ(file_code_of(FILECODE_CRC64, digits.c_str()).code, "11051210869376104954");
  const std::string empty = dir.write_file("empty", "");
  EXPECT_EQ(file_code_of(FILECODE_CRC64, empty.c_str()).code, "0");
}

TEST(LibraryErrors, EveryValueAndItsText) {
  const TempDir dir;
  const std::string file = dir.write_file("file", "abc");
  for (const int kind : {0, 3, -1, FILECODE_SHA1 | FILECODE_CRC64}) {
    EXPECT_EQ(file_code_of(kind, file.c_str()).error, FILECODE_E_KIND) << kind;
    EXPECT_EQ(file_code_of(kind, file.c_str()).code, "") << kind;
    EXPECT_STREQ(filecode_variant(kind), "") << kind;
  }
  EXPECT_EQ(file_code_of(42, nullptr).error, FILECODE_E_KIND);  // the kind is checked first
  for (const int kind : {FILECODE_SHA1, FILECODE_CRC64}) {
    EXPECT_EQ(file_code_of(kind, nullptr).error, FILECODE_E_PATH);
    EXPECT_EQ(file_code_of(kind, "").error, FILECODE_E_PATH);
    EXPECT_EQ(file_code_of(kind, nullptr).code, "");
    EXPECT_STRNE(filecode_variant(kind), "");
  }

  const std::vector<int> errors = {FILECODE_OK,        FILECODE_E_KIND,    FILECODE_E_PATH,
                                   FILECODE_E_OPEN,    FILECODE_E_READ,    FILECODE_E_NOMEM,
                                   FILECODE_E_STOPPED, FILECODE_E_OPTIONS, FILECODE_E_CHANGED};
  std::vector<std::string> texts;
  for (const int error : errors) {
    ASSERT_NE(filecode_strerror(error), nullptr);
    texts.emplace_back(filecode_strerror(error));
    EXPECT_FALSE(texts.back().empty()) << error;
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end()) << "two errors read alike";
  for (const int unknown : {1, -9, 1000, -1000}) {
    ASSERT_NE(filecode_strerror(unknown), nullptr);
    EXPECT_STRNE(filecode_strerror(unknown), "") << unknown;
  }

  EXPECT_EQ(filecode_version(), FILECODE_VERSION_MAJOR * 10000U + FILECODE_VERSION_MINOR * 100U +
                                    FILECODE_VERSION_PATCH);
}

TEST(LibraryErrors, WrongKindOpensNothing) {
  // Opening the tripwire would block until somebody writes to it; the call
  // must come back at once.
  const TempDir dir;
  const testing::Tripwire tripwire(dir.path().string());
  auto call = std::async(std::launch::async, [&tripwire] {
    return file_code_of(FILECODE_SHA1 + FILECODE_CRC64, tripwire.path().c_str()).error;
  });
  if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "filecode_file_code opened the file for an unknown kind";
    std::_Exit(1);  // the call never returns, so neither would the test
  }
  EXPECT_EQ(call.get(), FILECODE_E_KIND);
}

// filecode_file_codes over `paths`, every slot filled with junk first: the
// call must write each one.
struct BatchResult {
  int returned;
  std::vector<FileCodeResult> slots;
  int errno_after;  // set to 4321 just before the call
};

template <typename Char>
BatchResult file_codes_of(int kind, const std::vector<const Char*>& paths, unsigned threads) {
  std::vector<char> buffer(paths.size() * FILECODE_CODE_SIZE, 'x');
  std::vector<int> errors(paths.size(), 12345);
  auto* codes = reinterpret_cast<char(*)[FILECODE_CODE_SIZE]>(buffer.data());
  BatchResult result{};
  errno = 4321;
#if defined(_WIN32)
  if constexpr (std::is_same_v<Char, wchar_t>) {
    result.returned =
        filecode_file_codes_w(kind, paths.size(), paths.data(), codes, errors.data(), threads);
  } else
#endif
  {
    result.returned =
        filecode_file_codes(kind, paths.size(), paths.data(), codes, errors.data(), threads);
  }
  result.errno_after = errno;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    result.slots.push_back(
        {errors[i], std::string(codes[i], strnlen(codes[i], FILECODE_CODE_SIZE))});
  }
  return result;
}

TEST(LibraryBatch, EverySlotIsWhatTheOneFileCallGives) {
  // Sizes around the block, the padding and the read-size edges, a few large
  // ones, and many more files than any thread hashes at once, with every
  // kind of failure scattered among them.
  const TempDir dir;
  std::vector<std::size_t> sizes = {0, 1, 32767, 32768, 32769, 300000, 700001};
  for (std::size_t size = 55; size <= 65; ++size) {
    sizes.push_back(size);
  }
  for (std::uint64_t i = 0; i < 120; ++i) {
    sizes.push_back(random_bytes(2, i)[0] * 37 + i % 3);  // up to 9,437 bytes
  }
  std::vector<std::string> failures = {(dir.path() / "absent").string(), dir.path().string(), ""};
#if !defined(_WIN32)
  failures.emplace_back("/proc/self/mem");  // opens, but nothing is mapped at address 0
  if (geteuid() != 0) {                     // root reads files whatever their mode
    const std::string locked = dir.write_file("locked", "abc");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    failures.push_back(locked);
  }
#endif
  std::vector<std::string> storage;
  std::vector<std::vector<std::uint8_t>> contents;  // what each path holds; none for a failure
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(random_bytes(sizes[i], 1000 + i));
    storage.push_back(dir.write_file("f" + std::to_string(i), contents.back()));
    if (i % 6 == 5) {
      storage.push_back(failures[(i / 6) % failures.size()]);
      contents.emplace_back();
    }
  }
  const std::size_t null_at = 3;  // a NULL path among them, named "NULL" in messages
  storage.insert(storage.begin() + null_at, "NULL");
  contents.insert(contents.begin() + null_at, std::vector<std::uint8_t>());
  std::vector<const char*> paths;
  for (const std::string& path : storage) {
    paths.push_back(path.c_str());
  }
  paths[null_at] = nullptr;

  for (const auto& [kind, hash] : {std::pair{FILECODE_SHA1, "sha1"}, {FILECODE_CRC64, "crc64"}}) {
    std::vector<FileCodeResult> expected;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      expected.push_back(file_code_of(kind, paths[i]));
      if (expected.back().error == FILECODE_OK) {
        // and an outside oracle, so that the one-file call is no oracle of itself
        ASSERT_EQ(expected.back().code, kind == FILECODE_SHA1
                                            ? library_sha1_hex(contents[i])
                                            : std::to_string(library_crc64_of(contents[i])))
            << storage[i];
      } else {
        ASSERT_TRUE(expected.back().code.empty()) << storage[i];
        ASSERT_TRUE(contents[i].empty()) << storage[i];
      }
    }
    for (const unsigned threads : {1U, 2U, 0U, 1000U}) {
      const BatchResult got = file_codes_of(kind, paths, threads);
      EXPECT_EQ(got.returned, FILECODE_OK) << hash << ", threads " << threads;
      EXPECT_EQ(got.errno_after, 4321) << "the failures' causes leaked into errno";
      for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(got.slots[i].error, expected[i].error)
            << hash << ", threads " << threads << ", " << storage[i];
        EXPECT_EQ(got.slots[i].code, expected[i].code)
            << hash << ", threads " << threads << ", " << storage[i];
      }
    }
    // The order of the files changes nothing either.
    const std::vector<const char*> reversed(paths.rbegin(), paths.rend());
    const BatchResult got = file_codes_of(kind, reversed, 0);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(got.slots[paths.size() - 1 - i].code, expected[i].code) << hash << ", reversed";
      EXPECT_EQ(got.slots[paths.size() - 1 - i].error, expected[i].error) << hash << ", reversed";
    }
  }
}

TEST(LibraryBatch, LargeSparseFileAmongSmallOnes) {
  // A sparse file large enough that no file ends for longer than the batch
  // waits before it checks for a stop, which the array call never asks for.
  const TempDir dir;
  std::vector<std::string> storage;
  for (int i = 0; i < 3; ++i) {
    storage.push_back(dir.write_file("small" + std::to_string(i), "abc" + std::to_string(i)));
  }
  storage.insert(storage.begin() + 1, dir.write_file("large", "1"));
  std::filesystem::resize_file(storage[1], (std::uintmax_t{256} << 20) + 1);
  std::vector<const char*> paths;
  for (const std::string& path : storage) {
    paths.push_back(path.c_str());
  }
  for (const int kind : {FILECODE_SHA1, FILECODE_CRC64}) {
    std::vector<FileCodeResult> expected;
    for (const char* path : paths) {
      expected.push_back(file_code_of(kind, path));
    }
    for (const unsigned threads : {1U, 0U}) {
      const BatchResult got = file_codes_of(kind, paths, threads);
      EXPECT_EQ(got.returned, FILECODE_OK);
      for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(got.slots[i].error, expected[i].error) << kind << ", " << storage[i];
        EXPECT_EQ(got.slots[i].code, expected[i].code) << kind << ", " << storage[i];
      }
    }
  }
}

TEST(LibraryBatch, UnknownKindOpensNothingAndFillsEverySlot) {
  // Opening the tripwire would block until somebody writes to it.
  const TempDir dir;
  const testing::Tripwire tripwire(dir.path().string());
  const std::string file = dir.write_file("file", "abc");
  const std::vector<const char*> paths = {file.c_str(), tripwire.path().c_str(), nullptr, ""};
  auto call = std::async(std::launch::async, [&paths] {
    return file_codes_of(FILECODE_SHA1 + FILECODE_CRC64, paths, 0);
  });
  if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "filecode_file_codes opened a file for an unknown kind";
    std::_Exit(1);  // the call never returns, so neither would the test
  }
  const BatchResult got = call.get();
  EXPECT_EQ(got.returned, FILECODE_E_KIND);
  for (const FileCodeResult& slot : got.slots) {
    EXPECT_EQ(slot.error, FILECODE_E_KIND);
    EXPECT_EQ(slot.code, "");
  }
  // No files at all: nothing to write, and the arrays may be NULL.
  EXPECT_EQ(filecode_file_codes(FILECODE_SHA1, 0, nullptr, nullptr, nullptr, 0), FILECODE_OK);
  EXPECT_EQ(filecode_file_codes(0, 0, nullptr, nullptr, nullptr, 1), FILECODE_E_KIND);
}

// --- The streamed batch ---------------------------------------------------------

template <typename Char>
struct StreamApi {
  using Result = filecode_result;
  static int run(int kind, filecode_next_path next, filecode_take_result take, void* context,
                 unsigned threads) {
    return filecode_file_codes_stream(kind, next, take, context, threads);
  }
  static int run(int kind, filecode_next_path next, filecode_take_result take, void* context,
                 const filecode_stream_options* options) {
    return filecode_file_codes_stream_opts(kind, next, take, context, options);
  }
};
#if defined(_WIN32)
template <>
struct StreamApi<wchar_t> {
  using Result = filecode_result_w;
  static int run(int kind, filecode_next_path_w next, filecode_take_result_w take, void* context,
                 unsigned threads) {
    return filecode_file_codes_stream_w(kind, next, take, context, threads);
  }
  static int run(int kind, filecode_next_path_w next, filecode_take_result_w take, void* context,
                 const filecode_stream_options* options) {
    return filecode_file_codes_stream_opts_w(kind, next, take, context, options);
  }
};
#endif

// The outcome type of the UTF-16 calls, where there are any.
template <typename Char>
struct OutcomeFor {
  using Type = filecode_outcome;
};
#if defined(_WIN32)
template <>
struct OutcomeFor<wchar_t> {
  using Type = filecode_outcome_w;
};
#endif
template <typename Char>
using OutcomeOf = typename OutcomeFor<Char>::Type;

// What a file's result said.
struct Taken {
  int error = 12345;
  int cause = 12345;
  std::uint64_t size = 0;
  std::string code;
  bool from_store = false;
};

// A streamed batch over `paths`, as a caller would run it, with the checks
// that hold for every run: neither callback ever runs beside the other or
// itself, every index is taken once, beside the very path handed out for it.
// Optionally it puts the results back in order holding at most `window` of
// them (asking for later when the window is full), stops after `stop_after`
// results, and takes or hands out paths slowly. With `options` it runs the
// call with options, and checks what they promise: results in the order of
// the paths when asked, and never more than the library's window of paths
// out, from the oldest not yet taken to the newest.
template <typename Char>
struct StreamRun {
  using Result = typename StreamApi<Char>::Result;

  std::vector<const Char*> paths;
  std::size_t repeat = 1;  // the list handed out this many times over
  std::size_t window = 0;
  std::size_t stop_after = 0;
  std::chrono::microseconds slow_take{0};
  std::chrono::microseconds slow_next{0};
  std::size_t later_when_idle = 0;             // `later` this many times with nothing in progress
  std::size_t later_before = ~std::size_t{0};  // `later`, once, before handing out this index
  bool stop_on_heartbeat = false;
  bool options = false;
  unsigned flags = 0;
  std::size_t library_window = 0;
  const filecode_stream_options* given_options = nullptr;  // as they are, with `options`
  bool null_options = false;
  const filecode_code_store* store = nullptr;
  std::function<void()> on_first_heartbeat;

  std::vector<Taken> taken;
  std::vector<int> times_taken;
  std::size_t handed = 0;
  std::size_t next_calls = 0;
  std::size_t take_calls = 0;
  std::size_t laters = 0;
  std::size_t heartbeats = 0;
  std::vector<std::size_t> ended;  // the indices in the order they were taken
  std::size_t most_in_progress = 0;
  std::size_t in_order = 0;  // results passed on in order, with a window
  std::map<std::size_t, bool> held;
  std::size_t most_held = 0;
  bool overlapped = false;
  bool bad_path = false;
  bool out_of_order = false;
  std::size_t oldest_untaken = 0;
  std::size_t most_out = 0;  // paths from the oldest not yet taken to the newest
  std::atomic<int> inside{0};

  const Char* path_at(std::size_t index) const { return paths[index % paths.size()]; }

  static int next(void* context, const Char** path) {
    auto& self = *static_cast<StreamRun*>(context);
    self.enter();
    ++self.next_calls;
    int answer = 1;
    const std::size_t in_progress = self.handed - self.take_calls;
    if (self.handed == self.paths.size() * self.repeat) {
      answer = 0;
    } else if (in_progress == 0 && self.later_when_idle > 0) {
      --self.later_when_idle;
      answer = FILECODE_NEXT_LATER;
    } else if (self.handed == self.later_before) {
      self.later_before = ~std::size_t{0};
      answer = FILECODE_NEXT_LATER;
    } else if (self.window > 0 && self.handed - self.in_order >= self.window) {
      answer = FILECODE_NEXT_LATER;
    } else {
      *path = self.path_at(self.handed++);
      self.most_in_progress = std::max(self.most_in_progress, in_progress + 1);
      self.most_out = std::max(self.most_out, self.handed - self.oldest_untaken);
    }
    self.laters += answer == FILECODE_NEXT_LATER ? 1 : 0;
    if (self.slow_next.count() > 0 && self.handed % 5 == 0) {
      std::this_thread::sleep_for(self.slow_next);
    }
    self.leave();
    return answer;
  }

  static int take(void* context, const Result* result) {
    auto& self = *static_cast<StreamRun*>(context);
    self.enter();
    if (result == nullptr) {  // no file ended for a while
      if (++self.heartbeats == 1 && self.on_first_heartbeat) {
        self.on_first_heartbeat();
      }
      self.leave();
      return self.stop_on_heartbeat ? 1 : 0;
    }
    ++self.take_calls;
    const std::size_t i = result->index;
    self.out_of_order =
        self.out_of_order || ((self.flags & FILECODE_IN_ORDER) != 0 && i != self.ended.size());
    self.ended.push_back(i);
    if (i >= self.handed) {
      self.bad_path = true;
    } else {
      self.bad_path = self.bad_path || result->path != self.path_at(i);
      ++self.times_taken[i];
      self.taken[i] = {result->error, result->cause, result->size,
                       std::string(result->code, strnlen(result->code, FILECODE_CODE_SIZE))};
      if ((self.flags & FILECODE_OUTCOMES) != 0) {
        using Outcome = OutcomeOf<Char>;
        const auto* outcome = reinterpret_cast<const Outcome*>(result);
        self.bad_path = self.bad_path || outcome->size < sizeof(Outcome);
        self.taken[i].from_store = outcome->from_store != 0;
      }
      while (self.oldest_untaken < self.handed && self.times_taken[self.oldest_untaken] > 0) {
        ++self.oldest_untaken;
      }
    }
    if (self.window > 0) {
      self.held[i] = true;
      self.most_held = std::max(self.most_held, self.held.size());
      while (!self.held.empty() && self.held.begin()->first == self.in_order) {
        self.held.erase(self.held.begin());
        ++self.in_order;
      }
    }
    if (self.slow_take.count() > 0 && i % 7 == 0) {
      std::this_thread::sleep_for(self.slow_take);
    }
    const bool stop = self.stop_after > 0 && self.take_calls == self.stop_after;
    self.leave();
    return stop ? 1 : 0;
  }

  void enter() { overlapped = overlapped || inside.fetch_add(1) != 0; }
  void leave() { inside.fetch_sub(1); }

  int run(int kind, unsigned threads) {
    taken.assign(paths.size() * repeat, Taken{});
    times_taken.assign(paths.size() * repeat, 0);
    errno = 4321;
    int returned = 0;
    if (options && (given_options != nullptr || null_options)) {
      returned = StreamApi<Char>::run(kind, &next, &take, this, given_options);
    } else if (options) {
      filecode_stream_options chosen{};
      chosen.size = sizeof chosen;
      chosen.threads = threads;
      chosen.flags = flags;
      chosen.window = library_window;
      chosen.store = store;
      returned = StreamApi<Char>::run(kind, &next, &take, this, &chosen);
      const std::size_t bound = library_window > 0                 ? library_window
                                : (flags & FILECODE_IN_ORDER) != 0 ? 8192
                                                                   : 0;
      if (bound > 0) {
        EXPECT_LE(most_out, bound) << "more paths out than the window";
      }
    } else {
      returned = StreamApi<Char>::run(kind, &next, &take, this, threads);
    }
    EXPECT_EQ(errno, 4321) << "the failures' causes leaked into errno";
    EXPECT_FALSE(overlapped) << "two callbacks ran at once";
    EXPECT_FALSE(bad_path) << "a result named another path, or one never handed out";
    EXPECT_FALSE(out_of_order) << "a result came before one of an earlier path";
    return returned;
  }
};

// How many descriptors the process has open.
std::size_t open_descriptors() {
#if defined(__linux__)
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
#else
  return 0;
#endif
}

std::size_t most_threads(unsigned threads) {
  return threads != 0 ? threads : std::max(1U, std::thread::hardware_concurrency());
}

TEST(LibraryStream, EveryResultIsWhatTheOneFileCallGivesWithItsCause) {
  const TempDir dir;
  std::vector<std::size_t> sizes = {0, 1, 55, 56, 63, 64, 65, 32767, 32768, 32769, 300001};
  for (std::uint64_t i = 0; i < 40; ++i) {
    sizes.push_back(random_bytes(2, i)[0] * 37 + i % 3);
  }
  std::vector<std::string> failures = {(dir.path() / "absent").string(), dir.path().string(), "",
                                       (dir.path() / "absent" / "x").string()};
#if !defined(_WIN32)
  failures.emplace_back("/proc/self/mem");
  if (geteuid() != 0) {
    const std::string locked = dir.write_file("locked", "abc");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    failures.push_back(locked);
  }
#endif
  std::vector<std::string> storage;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    storage.push_back(dir.write_file("f" + std::to_string(i), random_bytes(sizes[i], 50 + i)));
    if (i % 4 == 3) {
      storage.push_back(failures[(i / 4) % failures.size()]);
    }
  }
  StreamRun<char> base;
  for (const std::string& path : storage) {
    base.paths.push_back(path.c_str());
  }
  base.paths.insert(base.paths.begin() + 2, nullptr);

  for (const int kind : {FILECODE_SHA1, FILECODE_CRC64}) {
    std::vector<Taken> expected;
    for (const char* path : base.paths) {
      errno = 0;
#if defined(_WIN32)
      ::SetLastError(0);
#endif
      const FileCodeResult one = file_code_of(kind, path);
#if defined(_WIN32)
      const int cause = static_cast<int>(::GetLastError());
#else
      const int cause = errno;
#endif
      std::uint64_t size = 0;
      if (one.error == FILECODE_OK) {
        size = std::filesystem::file_size(path);
      }
      // A missing path has no cause: the system was never asked.
      const bool caused = one.error != FILECODE_OK && one.error != FILECODE_E_PATH;
      expected.push_back({one.error, caused ? cause : 0, size, one.code});
    }
    // The caller's own order over a window, or the library's, or neither
    // with only the library's bound on the paths out.
    struct Way {
      const char* what;
      std::size_t window;
      std::chrono::microseconds slow_take;
      std::chrono::microseconds slow_next;
      bool options = false;
      unsigned flags = 0;
      std::size_t library_window = 0;
    };
    const std::chrono::microseconds slow(300);
    for (const Way& way :
         {Way{"plain", 0, {}, {}}, Way{"in order, window 3", 3, {}, {}},
          Way{"slow take", 0, slow, {}}, Way{"slow next, window 8", 8, {}, slow},
          Way{"library's order, its window", 0, {}, {}, true, FILECODE_IN_ORDER},
          Way{"library's order, window 1", 0, {}, {}, true, FILECODE_IN_ORDER, 1},
          Way{"library's order, window 5, slow next", 0, {}, slow, true, FILECODE_IN_ORDER, 5},
          Way{"library's order, window 16, slow take", 0, slow, {}, true, FILECODE_IN_ORDER, 16},
          Way{"options, no order, window 4", 0, {}, {}, true, 0, 4},
          Way{"options, none set", 0, {}, {}, true}}) {
      for (const unsigned threads : {1U, 2U, 0U}) {
        StreamRun<char> run;
        run.paths = base.paths;
        run.window = way.window;
        run.slow_take = way.slow_take;
        run.slow_next = way.slow_next;
        run.options = way.options;
        run.flags = way.flags;
        run.library_window = way.library_window;
        const std::string what = std::string(way.what) + ", kind " + std::to_string(kind) +
                                 ", threads " + std::to_string(threads);
        EXPECT_EQ(run.run(kind, threads), FILECODE_OK) << what;
        for (std::size_t i = 0; i < run.paths.size(); ++i) {
          const char* name = run.paths[i] != nullptr ? run.paths[i] : "NULL";
          EXPECT_EQ(run.times_taken[i], 1) << what << ", " << name;
          EXPECT_EQ(run.taken[i].error, expected[i].error) << what << ", " << name;
          EXPECT_EQ(run.taken[i].code, expected[i].code) << what << ", " << name;
          EXPECT_EQ(run.taken[i].cause, expected[i].cause) << what << ", " << name;
          if (expected[i].error == FILECODE_OK) {
            EXPECT_EQ(run.taken[i].size, expected[i].size) << what << ", " << name;
          }
        }
        if ((way.flags & FILECODE_IN_ORDER) == 0) {  // else results wait in the library
          // With options, up to 256 more paths are read ahead.
          EXPECT_LE(run.most_in_progress, most_threads(threads) * 16 + (way.options ? 256 : 0))
              << what;
        }
        if (way.window > 0) {
          EXPECT_EQ(run.in_order, run.paths.size()) << what;
          EXPECT_LE(run.most_held, way.window) << what;
        }
      }
    }
  }
}

TEST(LibraryStream, StopClosesEveryFileAndTakesNoMore) {
  const TempDir dir;
  StreamRun<char> base;
  std::vector<std::string> storage;
  for (std::size_t i = 0; i < 120; ++i) {
    storage.push_back(dir.write_file("f" + std::to_string(i), random_bytes(200000 + i, i)));
  }
  for (const std::string& path : storage) {
    base.paths.push_back(path.c_str());
  }
  const std::size_t descriptors = open_descriptors();
  for (const int kind : {FILECODE_SHA1, FILECODE_CRC64}) {
    for (const unsigned threads : {1U, 2U, 0U}) {
      for (const std::size_t stop_after : {std::size_t{1}, std::size_t{9}}) {
        for (const bool in_order : {false, true}) {
          StreamRun<char> run;
          run.paths = base.paths;
          run.stop_after = stop_after;
          run.options = in_order;
          run.flags = in_order ? FILECODE_IN_ORDER : 0;
          // In order, the results that end meanwhile are held: the window
          // bounds how many more paths are opened before the stop.
          run.library_window = in_order ? 32 : 0;
          const std::string what = "kind " + std::to_string(kind) + ", threads " +
                                   std::to_string(threads) + ", stop after " +
                                   std::to_string(stop_after) + (in_order ? ", in order" : "");
          EXPECT_EQ(run.run(kind, threads), FILECODE_E_STOPPED) << what;
          EXPECT_EQ(run.take_calls, stop_after) << what;
          EXPECT_LT(run.handed, run.paths.size()) << what << ": the stop opened the rest";
          EXPECT_EQ(open_descriptors(), descriptors) << what << ": a file was left open";
        }
      }
    }
  }
}

TEST(LibraryStream, OptionsThisLibraryDoesNotKnowAreRefusedBeforeAnything) {
  const TempDir dir;
  const std::string file = dir.write_file("digits", "123456789");
  // The struct of a later header: these fields, then one this library
  // cannot know.
  struct Later {
    filecode_stream_options known;
    std::uint64_t more;
  };
  struct Case {
    const char* what;
    std::size_t size;
    unsigned flags;
    std::uint64_t more;
    int returned;
  };
  const std::size_t older = offsetof(filecode_stream_options, flags);  // size and threads
  for (const Case& c :
       {Case{"every field", sizeof(filecode_stream_options), 0, 0, FILECODE_OK},
        Case{"an older caller's struct", older, 0, 0, FILECODE_OK},
        Case{"a later one, its new field 0", sizeof(Later), 0, 0, FILECODE_OK},
        Case{"a later one, its new field set", sizeof(Later), 0, 1, FILECODE_E_OPTIONS},
        Case{"a flag this library does not know", sizeof(filecode_stream_options),
             FILECODE_IN_ORDER | (1U << 31), 0, FILECODE_E_OPTIONS},
        Case{"no size", 0, 0, 0, FILECODE_E_OPTIONS}}) {
    Later given{};
    given.known.size = c.size;
    given.known.threads = 2;
    given.known.flags = c.flags;
    given.more = c.more;
    StreamRun<char> run;
    run.paths = {file.c_str()};
    run.repeat = 5;
    run.options = true;
    run.given_options = &given.known;
    EXPECT_EQ(run.run(FILECODE_SHA1, 0), c.returned) << c.what;
    EXPECT_EQ(run.take_calls, c.returned == FILECODE_OK ? 5U : 0U) << c.what;
    if (c.returned != FILECODE_OK) {
      EXPECT_EQ(run.next_calls, 0U) << c.what;
    }
  }
  StreamRun<char> defaults;  // no options at all
  defaults.paths = {file.c_str()};
  defaults.repeat = 5;
  defaults.options = true;
  defaults.null_options = true;
  EXPECT_EQ(defaults.run(FILECODE_CRC64, 0), FILECODE_OK);
  EXPECT_EQ(defaults.take_calls, 5U);
}

TEST(LibraryStream, UnknownKindAsksForNothingAndLaterWithNothingInProgressAsksAgain) {
  StreamRun<char> unknown;
  unknown.paths = {"never opened"};
  for (const int kind : {0, 3, -1}) {
    EXPECT_EQ(unknown.run(kind, 0), FILECODE_E_KIND);
    EXPECT_EQ(unknown.next_calls, 0U);
    EXPECT_EQ(unknown.take_calls, 0U);
  }
  // No paths at all.
  StreamRun<char> none;
  none.paths = {"x"};
  none.repeat = 0;
  EXPECT_EQ(none.run(FILECODE_SHA1, 0), FILECODE_OK);
  EXPECT_EQ(none.take_calls, 0U);

  const TempDir dir;
  const std::string file = dir.write_file("digits", "123456789");
  for (const int kind : {FILECODE_SHA1, FILECODE_CRC64}) {
    StreamRun<char> run;
    run.paths = {file.c_str()};
    run.repeat = 3;
    run.later_when_idle = 4;
    EXPECT_EQ(run.run(kind, 2), FILECODE_OK);
    EXPECT_EQ(run.laters, 4U);
    for (const Taken& t : run.taken) {
      EXPECT_EQ(t.code, kind == FILECODE_SHA1 ? "F7C3BC1D808E04732ADF679965CCC34CA7AE3441"
                                              : "11051210869376104954");
    }
  }
}

TEST(LibraryStream, LargeSparseFilesHoldUpNeitherAStopNorALaterPath) {
  // Files so large that none ends soon: take is still called, with no
  // result, and a stop then closes them all without waiting for their ends;
  // a path that next holds back while one of them is hashed is asked for
  // again well before it ends.
  const TempDir dir;
  std::vector<std::string> storage;
  for (int i = 0; i < 4; ++i) {
    storage.push_back(dir.write_file("large" + std::to_string(i), ""));
    std::filesystem::resize_file(storage.back(), std::uintmax_t{1} << 30);
  }
  const std::string small = dir.write_file("small", "abc");
  const std::size_t descriptors = open_descriptors();
  for (const int kind : {FILECODE_SHA1, FILECODE_CRC64}) {
    for (const unsigned threads : {1U, 2U}) {
      StreamRun<char> run;
      for (const std::string& path : storage) {
        run.paths.push_back(path.c_str());
      }
      run.stop_on_heartbeat = true;
      const std::string what =
          "kind " + std::to_string(kind) + ", threads " + std::to_string(threads);
      EXPECT_EQ(run.run(kind, threads), FILECODE_E_STOPPED) << what;
      EXPECT_EQ(run.heartbeats, 1U) << what;
      EXPECT_EQ(run.take_calls, 0U) << what << ": a gigabyte ended before a stop";
      EXPECT_EQ(open_descriptors(), descriptors) << what << ": a file was left open";
    }
    // In order, the small files behind a large one are held, and take
    // still hears from the batch while it is read.
    for (const unsigned threads : {1U, 2U}) {
      StreamRun<char> run;
      run.paths = {storage[0].c_str(), small.c_str(), small.c_str(), small.c_str()};
      run.options = true;
      run.flags = FILECODE_IN_ORDER;
      run.stop_on_heartbeat = true;
      const std::string what =
          "in order, kind " + std::to_string(kind) + ", threads " + std::to_string(threads);
      EXPECT_EQ(run.run(kind, threads), FILECODE_E_STOPPED) << what;
      EXPECT_EQ(run.heartbeats, 1U) << what;
      EXPECT_EQ(run.take_calls, 0U) << what << ": a small file came before the large one";
      EXPECT_EQ(open_descriptors(), descriptors) << what << ": a file was left open";
    }
    StreamRun<char> run;
    run.paths = {storage[0].c_str(), small.c_str()};
    run.later_before = 1;
    EXPECT_EQ(run.run(kind, 2), FILECODE_OK);
    ASSERT_EQ(run.ended.size(), 2U);
    EXPECT_EQ(run.ended[0], 1U) << "kind " << kind << ": the small file waited for the large one";
    EXPECT_EQ(run.taken[1].code, kind == FILECODE_SHA1
                                     ? library_sha1_hex(as_bytes("abc"))
                                     : std::to_string(library_crc64_of(as_bytes("abc"))));
  }
}

TEST(LibraryStream, ManyPathsHoldNoMoreFilesThanTheLanes) {
  // What the batch holds is bounded by its threads and lanes, whatever the
  // number of paths: never more paths in progress, never more files open.
  const TempDir dir;
  const std::string a = dir.write_file("a", "abc");
  const std::string b = dir.write_file("b", random_bytes(5000, 1));
  const std::string missing = (dir.path() / "absent").string();
  const std::string expected_a = library_sha1_hex(as_bytes("abc"));
  const std::string expected_b = library_sha1_hex(random_bytes(5000, 1));
  StreamRun<char> run;
  run.paths = {a.c_str(), b.c_str(), missing.c_str(), b.c_str()};
#if defined(_WIN32)
  run.repeat = 2500;  // opens are slow under Wine
#else
  run.repeat = 25000;
#endif
  const std::size_t descriptors = open_descriptors();
  EXPECT_EQ(run.run(FILECODE_SHA1, 0), FILECODE_OK);
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_LE(run.most_in_progress, most_threads(0) * 16);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < run.taken.size(); ++i) {
    const std::string want = i % 4 == 0 ? expected_a : i % 4 == 2 ? "" : expected_b;
    wrong += run.times_taken[i] != 1 || run.taken[i].code != want ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0U);
}

// A change made to a file while the batch reads it: the first heartbeat
// comes while a large sparse file is being read (no file has ended for
// 50 ms), and the change is made then. Where the file ends before any
// heartbeat, a larger one is tried.
struct ChangeWhileRead {
  const char* what;
  void (*change)(const std::string& path);
  bool changed;  // what the change check must find
};

void append_a_byte(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  std::fputc('x', file);
  std::fclose(file);
}

// The same size, and the modification time put back as touch -d would: only
// the change time tells.
void rewrite_and_put_the_time_back(const std::string& path) {
  const auto was = std::filesystem::last_write_time(path);
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  std::fputc('x', file);
  std::fclose(file);
  std::filesystem::last_write_time(path, was);
}

#if !defined(_WIN32)
// Another file renamed over the path: the one open still holds what it did,
// but has lost its name, which changes its change time.
void replace_by_rename(const std::string& path) {
  const std::string other = path + ".new";
  std::ofstream(other, std::ios::binary) << "another file";
  std::filesystem::rename(other, path);
}
#endif

void change_nothing(const std::string& /*path*/) {}

TEST(LibraryStream, ChangeCheckFindsAFileChangedWhileRead) {
  struct Case {
    ChangeWhileRead change;
    bool check;
  };
  std::vector<Case> cases = {
      {{"appended to", &append_a_byte, true}, true},
      {{"appended to", &append_a_byte, true}, false},  // as before: the bytes read
      {{"rewritten, its time put back", &rewrite_and_put_the_time_back, true}, true},
      {{"left alone", &change_nothing, false}, true},
  };
#if !defined(_WIN32)
  // Wine refuses to rename over a file that is open, which Windows allows
  // only from Windows 10 on.
  cases.push_back({{"replaced by a rename", &replace_by_rename, true}, true});
  cases.push_back(
      {{"chmod", [](const std::string& path) { ::chmod(path.c_str(), 0600); }, true}, true});
#endif
  const TempDir dir;
  const std::string small = dir.write_file("small", "abc");
  // The lanes (SHA-1) and one file at a time (CRC-64) each check on their own.
  for (const int kind : {FILECODE_SHA1, FILECODE_CRC64}) {
    std::map<std::uintmax_t, std::string> expected;  // the code of that many zeros
    for (const Case& c : cases) {
      const std::string what = std::string(c.change.what) + ", kind " + std::to_string(kind) +
                               (c.check ? ", checked" : ", unchecked");
      bool seen = false;
      for (std::uintmax_t size = std::uintmax_t{1} << 27; !seen && size <= std::uintmax_t{1} << 33;
           size <<= 2) {
        const std::string large = dir.write_file("large", "");
        std::filesystem::resize_file(large, size);
        if (expected.count(size) == 0) {
          expected[size] = file_code_of(kind, large.c_str()).code;
        }
        StreamRun<char> run;
        run.paths = {small.c_str(), large.c_str(), small.c_str()};
        run.options = true;
        run.flags = c.check ? FILECODE_CHECK_CHANGES : 0;
        run.on_first_heartbeat = [&] { c.change.change(large); };
        ASSERT_EQ(run.run(kind, 1), FILECODE_OK) << what;
        seen = run.heartbeats > 0;
        if (!seen) {
          continue;  // read before the first heartbeat: a larger file
        }
        const Taken& got = run.taken[1];
        if (c.check && c.change.changed) {
          EXPECT_EQ(got.error, FILECODE_E_CHANGED) << what;
          EXPECT_EQ(got.code, "") << what;
          EXPECT_EQ(got.cause, 0) << what;
        } else {
          EXPECT_EQ(got.error, FILECODE_OK) << what;
          if (!c.change.changed) {
            EXPECT_EQ(got.code, expected[size]) << what << ": never the code of another file";
          }
        }
        for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
          EXPECT_EQ(run.taken[i].error, FILECODE_OK) << what << ": an unchanged file";
        }
      }
      EXPECT_TRUE(seen) << what << ": no heartbeat came while 8 GiB were read";
    }
  }
}

// How many threads the process runs.
std::size_t thread_count_now() {
#if defined(__linux__)
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
#else
  return 0;
#endif
}

TEST(LibraryStream, ReadingAheadNeverGivesAStaleCode) {
  // The small files after a large one are read ahead while it is hashed on
  // the one thread; then one is removed, one rewritten and one replaced by
  // a rename before their turn. Each must get what it is then. CRC-64
  // hashes one file at a time (SHA-1's lanes would take all four at once),
  // and the reads ahead are the same for both kinds.
  const TempDir dir;
  // One batch first: a sanitizer's runtime starts a thread of its own at the
  // first thread the process starts, which must not count as left behind.
  const std::string warm_up = dir.write_file("warm-up", "x");
  StreamRun<char> first;
  first.paths = {warm_up.c_str(), warm_up.c_str()};
  first.options = true;
  ASSERT_EQ(first.run(FILECODE_CRC64, 2), FILECODE_OK);
  for (const int kind : {FILECODE_CRC64}) {
    bool seen = false;
    for (std::uintmax_t size = std::uintmax_t{1} << 27; !seen && size <= std::uintmax_t{1} << 33;
         size <<= 2) {
      const std::string large = dir.write_file("large", "");
      std::filesystem::resize_file(large, size);
      const std::string gone = dir.write_file("gone", "soon gone");
      const std::string rewritten = dir.write_file("rewritten", "before");
      const std::string replaced = dir.write_file("replaced", "the first");
      const std::size_t threads_before = thread_count_now();
      StreamRun<char> run;
      run.paths = {large.c_str(), gone.c_str(), rewritten.c_str(), replaced.c_str()};
      run.options = true;
      run.on_first_heartbeat = [&] {
        std::filesystem::remove(gone);
        (void)dir.write_file("rewritten", "after, longer");
        (void)dir.write_file("replaced.new", "the second");
        std::filesystem::rename(replaced + ".new", replaced);
      };
      ASSERT_EQ(run.run(kind, 1), FILECODE_OK) << kind;
      // A joined thread may still be listed for a moment while the kernel
      // finishes its exit.
      for (int wait = 0; wait < 200 && thread_count_now() != threads_before; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(thread_count_now(), threads_before) << kind << ": threads left behind";
      seen = run.heartbeats > 0;
      if (!seen) {
        continue;
      }
      EXPECT_EQ(run.taken[1].error, FILECODE_E_OPEN) << kind;
      EXPECT_EQ(run.taken[2].code, file_code_of(kind, rewritten.c_str()).code) << kind;
      EXPECT_EQ(run.taken[3].code, file_code_of(kind, replaced.c_str()).code) << kind;
      EXPECT_NE(run.taken[3].code, "") << kind;
    }
    EXPECT_TRUE(seen) << kind;
  }
}

#if defined(__linux__)
TEST(LibraryStream, ReadingAheadLeavesTheHashersTheirDescriptors) {
  // A limit on open files that the hashing threads' files fit in, and only
  // just: reading ahead must not make any of them fail.
  const TempDir dir;
  std::vector<std::string> storage;
  for (int i = 0; i < 400; ++i) {
    storage.push_back(dir.write_file("f" + std::to_string(i), random_bytes(100 + i, i)));
  }
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit tight = was;
  tight.rlim_cur = open_descriptors() + 16 + 3;
  for (const unsigned flags : {0U, FILECODE_NO_READ_AHEAD}) {
    StreamRun<char> run;
    for (const std::string& path : storage) {
      run.paths.push_back(path.c_str());
    }
    run.options = true;
    run.flags = flags;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const int returned = run.run(FILECODE_SHA1, 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
    EXPECT_EQ(returned, FILECODE_OK);
    std::size_t failed = 0;
    for (const Taken& t : run.taken) {
      failed += t.error != FILECODE_OK ? 1 : 0;
    }
    EXPECT_EQ(failed, 0U) << (flags != 0 ? "without" : "with") << " reads ahead";
  }
}
#endif

// A store of codes as a cache would be one, in memory: what it was asked
// and told, and codes it knows by path and facts.
class MemoryStore {
 public:
  filecode_code_store hooks(bool lookups = true, bool stores = true) {
    return {this, lookups ? &lookup : nullptr, stores ? &store : nullptr};
  }
  void know(const std::string& path, const std::string& code) {
    const std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = code;
  }
  std::size_t asked(const std::string& path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return asked_[path];
  }
  std::map<std::string, std::pair<filecode_file_facts, std::string>> told() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return told_;
  }

 private:
  static int lookup(void* context, int /*kind*/, const void* path, const filecode_file_facts*,
                    char code[FILECODE_CODE_SIZE]) {
    auto& self = *static_cast<MemoryStore*>(context);
    const std::lock_guard<std::mutex> lock(self.mutex_);
    const std::string name(static_cast<const char*>(path));
    ++self.asked_[name];
    const auto found = self.answers_.find(name);
    if (found == self.answers_.end()) {
      return 0;
    }
    std::snprintf(code, FILECODE_CODE_SIZE, "%s", found->second.c_str());
    return 1;
  }
  static void store(void* context, int /*kind*/, const void* path, const filecode_file_facts* facts,
                    const char* code) {
    auto& self = *static_cast<MemoryStore*>(context);
    const std::lock_guard<std::mutex> lock(self.mutex_);
    self.told_[static_cast<const char*>(path)] = {*facts, code};
  }

  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, std::size_t> asked_;
  std::map<std::string, std::pair<filecode_file_facts, std::string>> told_;
};

TEST(LibraryStream, StoreIsAskedBeforeAFileIsReadAndToldWhatWasRead) {
  const TempDir dir;
  const std::string digits = dir.write_file("digits", "123456789");
  const std::string letters = dir.write_file("letters", "abc");
  const std::string large = dir.write_file("large", random_bytes(200000, 3));
  const std::string missing = (dir.path() / "absent").string();
  const std::string folder = dir.path().string();
  const std::vector<std::string> files = {digits, letters, large};
  for (const int kind : {FILECODE_SHA1, FILECODE_CRC64}) {
    const std::string fake = kind == FILECODE_SHA1 ? std::string(40, 'A') : "42";
    for (const unsigned threads : {1U, 2U}) {
      const std::string what =
          "kind " + std::to_string(kind) + ", threads " + std::to_string(threads);
      MemoryStore memory;
      const filecode_code_store hooks = memory.hooks();
      StreamRun<char> first;
      first.paths = {digits.c_str(), missing.c_str(), letters.c_str(), folder.c_str(),
                     large.c_str()};
      first.options = true;
      first.flags = FILECODE_OUTCOMES;
      first.store = &hooks;
      ASSERT_EQ(first.run(kind, threads), FILECODE_OK) << what;
      // Every regular file read was told, with its facts; nothing else.
      const auto told = memory.told();
      EXPECT_EQ(told.size(), files.size()) << what;
      for (const std::string& file : files) {
        const auto found = told.find(file);
        ASSERT_NE(found, told.end()) << what << ", " << file;
        EXPECT_EQ(found->second.second, file_code_of(kind, file.c_str()).code) << what;
        EXPECT_EQ(found->second.first.size, std::filesystem::file_size(file)) << what;
        EXPECT_GT(found->second.first.mtime_ns, 0) << what;
        EXPECT_GE(memory.asked(file), 1U) << what;
      }
      for (const Taken& t : first.taken) {
        EXPECT_FALSE(t.from_store) << what;
      }

      // Known codes are used as they are, and the file is not read: the
      // store's answer, not the file's code, with the file's size.
      memory.know(letters, fake);
      memory.know(large, fake);
      memory.know(digits, "not a code");  // a malformed answer is no answer
      StreamRun<char> second;
      second.paths = first.paths;
      second.options = true;
      second.flags = FILECODE_OUTCOMES;
      second.store = &hooks;
      ASSERT_EQ(second.run(kind, threads), FILECODE_OK) << what;
      EXPECT_EQ(second.taken[2].code, fake) << what;
      EXPECT_TRUE(second.taken[2].from_store) << what;
      EXPECT_EQ(second.taken[2].size, 3U) << what;
      EXPECT_EQ(second.taken[4].code, fake) << what;
      EXPECT_EQ(second.taken[0].code, file_code_of(kind, digits.c_str()).code) << what;
      EXPECT_FALSE(second.taken[0].from_store) << what;
      EXPECT_EQ(second.taken[1].error, FILECODE_E_OPEN) << what;

      // Without lookups (every file read again) the store is still told.
      MemoryStore refresh;
      refresh.know(letters, fake);
      const filecode_code_store no_lookups = refresh.hooks(false, true);
      StreamRun<char> third;
      third.paths = {letters.c_str()};
      third.options = true;
      third.store = &no_lookups;
      ASSERT_EQ(third.run(kind, threads), FILECODE_OK) << what;
      EXPECT_EQ(third.taken[0].code, file_code_of(kind, letters.c_str()).code) << what;
      EXPECT_EQ(refresh.asked(letters), 0U) << what;
      EXPECT_EQ(refresh.told().size(), 1U) << what;
    }
  }
}

TEST(LibraryStream, AFileThatChangedWhileReadIsNeverStored) {
  const TempDir dir;
  for (const int kind : {FILECODE_SHA1, FILECODE_CRC64}) {
    bool seen = false;
    for (std::uintmax_t size = std::uintmax_t{1} << 28; !seen && size <= std::uintmax_t{1} << 33;
         size <<= 2) {
      const std::string large = dir.write_file("large", "");
      std::filesystem::resize_file(large, size);
      MemoryStore memory;
      const filecode_code_store hooks = memory.hooks();
      StreamRun<char> run;
      run.paths = {large.c_str()};
      run.options = true;  // and no change check: the store is kept right anyway
      run.store = &hooks;
      run.on_first_heartbeat = [&] { append_a_byte(large); };
      ASSERT_EQ(run.run(kind, 1), FILECODE_OK);
      seen = run.heartbeats > 0;
      if (seen) {
        EXPECT_EQ(run.taken[0].error, FILECODE_OK) << kind;
        EXPECT_TRUE(memory.told().empty()) << kind << ": a changed file's code was stored";
      }
    }
    EXPECT_TRUE(seen) << kind;
  }
}

#if defined(_WIN32)
TEST(LibraryFileCode, WideAndUtf8PathsOutsideEveryCodePage) {
  // Cherokee, Deseret (outside the BMP, a surrogate pair) and an emoji: no
  // ANSI code page spells these, so only a Unicode path reaches the file.
  const std::string name = "\xE1\x8E\xA0-\xF0\x90\x90\xB7-\xF0\x9F\x99\x82.txt";
  const TempDir dir;
  const std::string path = dir.write_file(name, "123456789");
  const std::wstring wide = testing::utf8_to_wide(path);
  std::array<char, FILECODE_CODE_SIZE> code{};
  ASSERT_EQ(filecode_file_code_w(FILECODE_SHA1, wide.c_str(), code.data()), FILECODE_OK);
  EXPECT_STREQ(code.data(), "F7C3BC1D808E04732ADF679965CCC34CA7AE3441");
  ASSERT_EQ(filecode_file_code(FILECODE_CRC64, path.c_str(), code.data()), FILECODE_OK);
  EXPECT_STREQ(code.data(), "11051210869376104954");

  EXPECT_EQ(filecode_file_code_w(FILECODE_SHA1, nullptr, code.data()), FILECODE_E_PATH);
  EXPECT_EQ(filecode_file_code_w(FILECODE_SHA1, L"", code.data()), FILECODE_E_PATH);
  EXPECT_EQ(filecode_file_code_w(7, wide.c_str(), code.data()), FILECODE_E_KIND);
  const std::wstring missing = testing::utf8_to_wide(path + ".absent");
  EXPECT_EQ(filecode_file_code_w(FILECODE_CRC64, missing.c_str(), code.data()), FILECODE_E_OPEN);
  EXPECT_STREQ(code.data(), "");

  // The same through the batch calls, on every thread.
  const std::wstring missing_dir = testing::utf8_to_wide(path + ".absent\\x");
  const std::vector<const wchar_t*> wide_paths = {wide.c_str(), missing.c_str(),    nullptr, L"",
                                                  wide.c_str(), missing_dir.c_str()};
  const std::vector<const char*> utf8_paths = {path.c_str(), nullptr, path.c_str()};
  for (const unsigned threads : {1U, 0U}) {
    const BatchResult got = file_codes_of(FILECODE_SHA1, wide_paths, threads);
    EXPECT_EQ(got.returned, FILECODE_OK);
    const std::vector<int> errors = {FILECODE_OK,     FILECODE_E_OPEN, FILECODE_E_PATH,
                                     FILECODE_E_PATH, FILECODE_OK,     FILECODE_E_OPEN};
    for (std::size_t i = 0; i < wide_paths.size(); ++i) {
      EXPECT_EQ(got.slots[i].error, errors[i]) << i;
      EXPECT_EQ(got.slots[i].code,
                errors[i] == FILECODE_OK ? "F7C3BC1D808E04732ADF679965CCC34CA7AE3441" : "")
          << i;
    }
    const BatchResult crc = file_codes_of(FILECODE_CRC64, utf8_paths, threads);
    EXPECT_EQ(crc.slots[0].code, "11051210869376104954");
    EXPECT_EQ(crc.slots[1].error, FILECODE_E_PATH);
    EXPECT_EQ(crc.slots[2].code, "11051210869376104954");

    // And the streamed batch, which hands the very same wide paths back.
    StreamRun<wchar_t> run;
    run.paths = wide_paths;
    EXPECT_EQ(run.run(FILECODE_SHA1, threads), FILECODE_OK);
    for (std::size_t i = 0; i < wide_paths.size(); ++i) {
      EXPECT_EQ(run.taken[i].error, errors[i]) << i;
      EXPECT_EQ(run.taken[i].code, got.slots[i].code) << i;
      EXPECT_EQ(run.taken[i].size, errors[i] == FILECODE_OK ? 9U : 0U) << i;
    }
    EXPECT_EQ(run.taken[1].cause, static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(run.taken[5].cause, static_cast<int>(ERROR_PATH_NOT_FOUND));
  }
}
#endif

#if !defined(_WIN32)
TEST(LibraryErrors, ErrnoHoldsTheCause) {
  const TempDir dir;
  const std::string file = dir.write_file("file", "abc");
  ASSERT_EQ(::symlink((dir.path() / "loop-b").c_str(), (dir.path() / "loop-a").c_str()), 0);
  ASSERT_EQ(::symlink((dir.path() / "loop-a").c_str(), (dir.path() / "loop-b").c_str()), 0);
  struct Case {
    std::string what;
    std::string path;
    int error;
    int cause;
  };
  std::vector<Case> cases = {
      {"missing", (dir.path() / "absent").string(), FILECODE_E_OPEN, ENOENT},
      {"a symbolic link loop", (dir.path() / "loop-a").string(), FILECODE_E_OPEN, ELOOP},
      {"a file as a folder", file + "/x", FILECODE_E_OPEN, ENOTDIR},
      {"a directory", dir.path().string(), FILECODE_E_READ, EISDIR},
  };
  if (geteuid() != 0) {  // root reads files whatever their mode
    const std::string locked = dir.write_file("locked", "abc");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    cases.push_back({"no permission", locked, FILECODE_E_OPEN, EACCES});
  }
  for (const Case& c : cases) {
    for (const int kind : {FILECODE_SHA1, FILECODE_CRC64}) {
      std::array<char, FILECODE_CODE_SIZE> code{};
      errno = 0;
      EXPECT_EQ(filecode_file_code(kind, c.path.c_str(), code.data()), c.error) << c.what;
      EXPECT_EQ(errno, c.cause) << c.what << ": " << std::strerror(errno);
    }
  }
  // Success leaves errno as it was.
  std::array<char, FILECODE_CODE_SIZE> code{};
  errno = ERANGE;
  EXPECT_EQ(filecode_file_code(FILECODE_SHA1, file.c_str(), code.data()), FILECODE_OK);
  EXPECT_EQ(errno, ERANGE);
  filecode_sha1(code.data(), 3, reinterpret_cast<unsigned char*>(code.data()));
  EXPECT_EQ(filecode_crc64(0, "abc", 3), library_crc64_of(as_bytes("abc")));
  EXPECT_EQ(errno, ERANGE);
}

TEST(LibraryFileCode, DescriptorTheCallerOpened) {
  const TempDir dir;
  const std::vector<std::uint8_t> data = random_bytes(100000, 5);
  const std::string path = dir.write_file("data", data);
  // Each from where the descriptor stands when the call begins.
  for (const off_t start : {off_t{0}, off_t{1}, off_t{32768}, off_t{100000}}) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, start, SEEK_SET), start);
    const std::span<const std::uint8_t> rest(data.data() + start, data.size() - start);
    std::array<char, FILECODE_CODE_SIZE> code{};
    EXPECT_EQ(filecode_fd_code(FILECODE_SHA1, fd, code.data()), FILECODE_OK);
    EXPECT_EQ(std::string(code.data()), library_sha1_hex(rest)) << start;
    EXPECT_EQ(::lseek(fd, start, SEEK_SET), start) << "the descriptor was closed";
    EXPECT_EQ(filecode_fd_code(FILECODE_CRC64, fd, code.data()), FILECODE_OK);
    EXPECT_EQ(std::string(code.data()), std::to_string(library_crc64_of(rest))) << start;
    EXPECT_EQ(::close(fd), 0) << "the descriptor was closed";
  }

  // A FIFO without a writer, opened without blocking, reads as empty at once.
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int fifo_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo_fd, 0);
  std::array<char, FILECODE_CODE_SIZE> code{};
  EXPECT_EQ(filecode_fd_code(FILECODE_CRC64, fifo_fd, code.data()), FILECODE_OK);
  EXPECT_STREQ(code.data(), "0");
  ::close(fifo_fd);

  // Descriptors that cannot be read: E_READ, the cause in errno.
  const int write_only = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  ASSERT_GE(directory, 0);
  int closed = ::dup(directory);
  ::close(closed);
  for (const auto& [fd, cause] : {std::pair{-1, EBADF}, std::pair{closed, EBADF},
                                  std::pair{write_only, EBADF}, std::pair{directory, EISDIR}}) {
    code.fill('x');
    errno = 0;
    EXPECT_EQ(filecode_fd_code(FILECODE_SHA1, fd, code.data()), FILECODE_E_READ) << fd;
    EXPECT_EQ(errno, cause) << fd;
    EXPECT_STREQ(code.data(), "");
  }
  EXPECT_EQ(filecode_fd_code(0, directory, code.data()), FILECODE_E_KIND);
  ::close(write_only);
  ::close(directory);
}
#else
TEST(LibraryErrors, LastErrorHoldsTheCause) {
  const TempDir dir;
  const std::string file = dir.write_file("file", "abc");
  const struct {
    std::string path;
    DWORD cause;
  } cases[] = {
      {(dir.path() / "absent").string(), ERROR_FILE_NOT_FOUND},
      {(dir.path() / "absent" / "file").string(), ERROR_PATH_NOT_FOUND},
  };
  for (const auto& [path, cause] : cases) {
    std::array<char, FILECODE_CODE_SIZE> code{};
    ::SetLastError(0);
    EXPECT_EQ(filecode_file_code(FILECODE_SHA1, path.c_str(), code.data()), FILECODE_E_OPEN);
    EXPECT_EQ(::GetLastError(), cause) << path;
    const std::wstring wide = testing::utf8_to_wide(path);
    ::SetLastError(0);
    EXPECT_EQ(filecode_file_code_w(FILECODE_CRC64, wide.c_str(), code.data()), FILECODE_E_OPEN);
    EXPECT_EQ(::GetLastError(), cause) << path;
  }
  std::array<char, FILECODE_CODE_SIZE> code{};
  ::SetLastError(ERROR_INVALID_DATA);
  EXPECT_EQ(filecode_file_code(FILECODE_SHA1, file.c_str(), code.data()), FILECODE_OK);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST(LibraryFileCode, HandleTheCallerOpened) {
  const TempDir dir;
  const std::vector<std::uint8_t> data = random_bytes(100000, 5);
  const std::string path = dir.write_file("data", data);
  const std::wstring wide = testing::utf8_to_wide(path);
  const HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  LARGE_INTEGER start{};
  start.QuadPart = 32768;
  ASSERT_NE(::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN), 0);
  const std::span<const std::uint8_t> rest(data.data() + 32768, data.size() - 32768);
  std::array<char, FILECODE_CODE_SIZE> code{};
  EXPECT_EQ(filecode_handle_code(FILECODE_SHA1, handle, code.data()), FILECODE_OK);
  EXPECT_EQ(std::string(code.data()), library_sha1_hex(rest));
  ASSERT_NE(::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN), 0) << "the handle was closed";
  EXPECT_EQ(filecode_handle_code(FILECODE_CRC64, handle, code.data()), FILECODE_OK);
  EXPECT_EQ(std::string(code.data()), std::to_string(library_crc64_of(rest)));
  EXPECT_NE(::CloseHandle(handle), 0) << "the handle was closed";

  EXPECT_EQ(filecode_handle_code(FILECODE_SHA1, INVALID_HANDLE_VALUE, code.data()),
            FILECODE_E_READ);
  EXPECT_STREQ(code.data(), "");
  EXPECT_EQ(filecode_handle_code(9, INVALID_HANDLE_VALUE, code.data()), FILECODE_E_KIND);
}
#endif

TEST(LibraryThreads, FirstCallsAtOnceThenConcurrentHashing) {
  // Every thread waits at the gate, so that the first calls into the library,
  // which choose the variants, race each other; then each hashes on its own.
  const TempDir dir;
  const std::vector<std::uint8_t> data = random_bytes(100000, 3);
  const std::string path = dir.write_file("data", data);
  const std::string expected_sha1 = library_sha1_hex(data);
  const std::string expected_crc = std::to_string(library_crc64_of(data));

  constexpr int thread_count = 8;
  std::atomic<int> waiting{thread_count};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
        std::this_thread::yield();
      }
      const bool sha1_first = t % 2 == 0;
      if (std::strlen(filecode_variant(sha1_first ? FILECODE_SHA1 : FILECODE_CRC64)) == 0) {
        failures.fetch_add(1);
      }
      for (int round = 0; round < 5; ++round) {
        std::array<char, FILECODE_CODE_SIZE> code{};
        if (filecode_file_code(sha1_first ? FILECODE_SHA1 : FILECODE_CRC64, path.c_str(),
                               code.data()) != FILECODE_OK ||
            code.data() != (sha1_first ? expected_sha1 : expected_crc)) {
          failures.fetch_add(1);
        }
        if (std::to_string(filecode_crc64(0, data.data(), data.size())) != expected_crc ||
            sha1_hex(data) != expected_sha1) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace filecode
