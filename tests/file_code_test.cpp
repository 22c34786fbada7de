// The file-code frame: whole files through getsha1/getcrc64 against independent
// oracles, the failure paths, and a reader seam that injects faults and counts
// closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "file_code/frame.hpp"
#include "file_code/get_code.hpp"
#include "support/oracles.hpp"
#include "support/temp_dir.hpp"

namespace filecode {
namespace {

using testing::library_crc64_of;
using testing::library_sha1_hex;
using testing::random_bytes;
using testing::TempDir;

TEST(FileCode, WholeFilesMatchOracles) {
  // Around the 64-byte block and the 32 KiB read buffer, and several buffers long.
  const TempDir dir;
  for (const std::size_t size :
       {0U, 1U, 55U, 56U, 63U, 64U, 65U, 32767U, 32768U, 32769U, 3U * 32768 + 5}) {
    const auto data = random_bytes(size, size);
    const std::string path = dir.write_file("f" + std::to_string(size), data);
    EXPECT_EQ(getsha1(path), library_sha1_hex(data)) << size;
    EXPECT_EQ(getcrc64(path), std::to_string(library_crc64_of(data))) << size;
  }
}

TEST(FileCode, PrintedForms) {
  const TempDir dir;
  EXPECT_EQ(getsha1(dir.write_file("empty", "")), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(getcrc64(dir.write_file("empty", "")), "0");
  // The check value has its top bit set: printed unsigned, 20 digits.
  EXPECT_EQ(getcrc64(dir.write_file("digits", "123456789")), "11051210869376104954");
}

TEST(FileCode, UnopenableFilesGiveTheEmptyCode) {
  const TempDir dir;
  const std::string existing = dir.write_file("present", "abc");
  const std::string cases[] = {
      "",                                        // the empty path
      (dir.path() / "absent").string(),          // no such file
      dir.path().string(),                       // a directory: the open or the first read fails
      (dir.path() / "present" / "x").string(),   // a file used as a directory
      existing + std::string(1, '\0') + "tail",  // a NUL would silently shorten the path
  };
  for (const std::string& path : cases) {
    EXPECT_EQ(getsha1(path), "") << path;
    EXPECT_EQ(getcrc64(path), "") << path;
  }
}

TEST(FileCode, BytesThatAreNotUtf8NeverOpenAnotherFile) {
  // On Windows a path is UTF-8 turned into UTF-16; a lenient conversion would
  // turn each bad byte into U+FFFD and open the file of that name instead.
  // Elsewhere the bytes are the name, and no file has it.
  const TempDir dir;
  dir.write_file("\xEF\xBF\xBD\xEF\xBF\xBD.bin", "abc");
  const std::string path = dir.path().string() + "/\xff\xfe.bin";
  EXPECT_EQ(getsha1(path), "");
  EXPECT_EQ(getcrc64(path), "");
}

// A scripted file: every open hands out a file that plays the script's steps
// in order, then reports the end; the script counts the opens, reads and
// closes, and can refuse the open.
class Script {
 public:
  using Step = std::function<platform::ReadResult(std::span<std::uint8_t>)>;

  explicit Script(std::vector<Step> steps,
                  platform::OpenStatus open_status = platform::OpenStatus::opened)
      : steps_(std::move(steps)), open_status_(open_status) {}

  FileCode run(CodeKind kind) { return file_code(kind, {this, &open, &read, &close}); }
  std::string code(CodeKind kind) { return std::string(run(kind).text()); }

  int opens = 0;
  int closes = 0;
  int reads = 0;
  std::size_t largest_request = 0;

 private:
  static platform::OpenStatus open(void* context) noexcept {
    auto& self = *static_cast<Script*>(context);
    ++self.opens;
    self.next_ = 0;
    return self.open_status_;
  }
  static platform::ReadResult read(void* context, std::span<std::uint8_t> buffer) noexcept {
    auto& self = *static_cast<Script*>(context);
    ++self.reads;
    self.largest_request = std::max(self.largest_request, buffer.size());
    if (self.next_ >= self.steps_.size()) {
      return {platform::ReadStatus::end_of_file, 0};
    }
    return self.steps_[self.next_++](buffer);
  }
  static void close(void* context) noexcept { ++static_cast<Script*>(context)->closes; }

  std::vector<Step> steps_;
  platform::OpenStatus open_status_;
  std::size_t next_ = 0;
};

Script::Step bytes_step(std::string text) {
  return [text](std::span<std::uint8_t> buffer) {
    std::copy(text.begin(), text.end(), buffer.begin());
    return platform::ReadResult{platform::ReadStatus::data, text.size()};
  };
}

Script::Step failing_step() {
  return [](std::span<std::uint8_t>) {
    return platform::ReadResult{platform::ReadStatus::failed, 0};
  };
}

TEST(ReaderSeam, PiecesOfAnySizeMakeTheSameCode) {
  const std::string sha1_of_digits = "F7C3BC1D808E04732ADF679965CCC34CA7AE3441";
  for (const CodeKind kind : {CodeKind::sha1, CodeKind::crc64}) {
    const std::string expected = kind == CodeKind::sha1 ? sha1_of_digits : "11051210869376104954";
    Script whole({bytes_step("123456789")});
    EXPECT_EQ(whole.code(kind), expected);
    Script pieces({bytes_step("1"), bytes_step("2345"), bytes_step("6789")});
    EXPECT_EQ(pieces.code(kind), expected);
    EXPECT_EQ(whole.closes + pieces.closes, 2);
    EXPECT_EQ(pieces.largest_request, 32768U);
  }
}

TEST(ReaderSeam, FailureMidFileGivesEmptyCodeAndClosesOnce) {
  const struct {
    std::vector<Script::Step> steps;
    FileCodeStatus status;
  } scripts[] = {
      {{failing_step()}, FileCodeStatus::cannot_read},
      {{bytes_step("partial"), failing_step(), bytes_step("never read")},
       FileCodeStatus::cannot_read},
  };
  for (const CodeKind kind : {CodeKind::sha1, CodeKind::crc64}) {
    for (const auto& [steps, status] : scripts) {
      Script script(steps);
      const FileCode code = script.run(kind);
      EXPECT_EQ(code.text(), "");
      EXPECT_EQ(code.digits[0], '\0');
      EXPECT_EQ(code.status, status);
      EXPECT_EQ(script.closes, 1);
    }
  }
}

TEST(ReaderSeam, ReadingStopsAtTheFirstFailure) {
  Script script({bytes_step("a"), failing_step(), bytes_step("b")});
  script.code(CodeKind::sha1);
  EXPECT_EQ(script.reads, 2);
}

TEST(FileCodeFaults, FailedOpenGivesEmptyCodeAndNoClose) {
  for (const CodeKind kind : {CodeKind::sha1, CodeKind::crc64}) {
    for (const auto& [open_status, status] :
         {std::pair{platform::OpenStatus::cannot_open, FileCodeStatus::cannot_open},
          std::pair{platform::OpenStatus::out_of_memory, FileCodeStatus::out_of_memory}}) {
      Script script({bytes_step("abc")}, open_status);
      const FileCode code = script.run(kind);
      EXPECT_EQ(code.status, status);
      EXPECT_EQ(code.text(), "");
      EXPECT_EQ(script.opens, 1);
      EXPECT_EQ(script.reads, 0);
      EXPECT_EQ(script.closes, 0);
    }
  }
}

}  // namespace
}  // namespace filecode
