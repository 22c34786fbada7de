// The real binary where its input is not a plain file left alone: a FIFO fed
// in pieces, a character device, files that grow or shrink while they are
// read, a path far past the system's limit, a command line of many thousands
// of arguments; and where its standard output is a full non-blocking pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/expected_output.hpp"
#include "support/oracles.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tool.hpp"

namespace filecode {
namespace {

using testing::library_crc64_of;
using testing::library_sha1_hex;
using testing::ProcessResult;
using testing::random_bytes;
using testing::TempDir;

ProcessResult run_tool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"filecode"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return testing::run_tool(argv);
}

// The code printed by a run that must have produced one: a single result line,
// nothing else, status 0.
std::string printed_code(const ProcessResult& r) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string_view prefix = testing::result_prefix;
  const std::string_view suffix = testing::result_suffix;
  if (r.out.size() < prefix.size() + suffix.size() || !r.out.starts_with(prefix) ||
      !r.out.ends_with(suffix)) {
    ADD_FAILURE() << "not a result line: [" << r.out << "]";
    return {};
  }
  return r.out.substr(prefix.size(), r.out.size() - prefix.size() - suffix.size());
}

bool is_sha1_code(const std::string& code) {
  return code.size() == 40 && code.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// Whether `code` is the CRC-64 of some prefix of `bytes` at least `shortest` long.
bool is_crc_of_prefix(const std::string& code, std::span<const std::uint8_t> bytes,
                      std::size_t shortest) {
  if (code.empty() || code.size() > 20 ||
      code.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const std::uint64_t value = std::stoull(code);
  std::uint64_t crc = library_crc64_of(bytes.first(shortest));
  for (std::size_t length = shortest; crc != value; ++length) {
    if (length == bytes.size()) {
      return false;
    }
    crc = library_crc64_of(bytes.subspan(length, 1), crc);
  }
  return true;
}

TEST(OddFiles, FifoFedInSmallPiecesWithPauses) {
  const std::vector<std::size_t> piece_sizes = {1, 7, 100, 4096, 1, 40000, 3, 32768, 0, 9};
  std::size_t total = 0;
  for (const std::size_t s : piece_sizes) {
    total += s;
  }
  const std::vector<std::uint8_t> data = random_bytes(total, 42);

  for (const std::string kind : {"sha1", "crc64"}) {
    const TempDir dir;
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    std::thread writer([&] {
      // A non-blocking open fails until the reader is there; give up after a
      // while so a reader that never comes cannot hang the test.
      int fd = -1;
      for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      if (fd < 0) {
        return;
      }
      ::fcntl(fd, F_SETFL, 0);
      std::size_t offset = 0;
      for (const std::size_t s : piece_sizes) {
        std::size_t written = 0;
        while (written < s) {
          const ssize_t put = ::write(fd, data.data() + offset + written, s - written);
          if (put <= 0) {
            break;
          }
          written += static_cast<std::size_t>(put);
        }
        offset += s;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
      ::close(fd);
    });
    const ProcessResult r = run_tool({"-hash", kind, "-inputfile", fifo});
    writer.join();
    const std::string expected =
        kind == "sha1" ? library_sha1_hex(data) : std::to_string(library_crc64_of(data));
    EXPECT_EQ(printed_code(r), expected) << kind;
  }
}

TEST(OddFiles, CharacterDeviceWithNoBytes) {
  EXPECT_EQ(printed_code(run_tool({"-hash", "sha1", "-inputfile", "/dev/null"})),
            "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(printed_code(run_tool({"-hash", "crc64", "-inputfile", "/dev/null"})), "0");
}

// Lets a test act while the tool is reading a file: on Linux it waits for the
// reads inotify reports (each one after a read has completed), elsewhere it can
// only pause.
class ReadWatch {
 public:
  explicit ReadWatch(const std::string& path) {
#if defined(__linux__)
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_ACCESS | IN_CLOSE_NOWRITE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
#else
    (void)path;
#endif
  }
  ~ReadWatch() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  // Returns once at least `reads` reads have completed, or the reader closed
  // the file, or nothing happened for a few seconds. Reads in quick succession
  // may show as one event, so more may have happened.
  void wait_for_reads(int reads) const {
    if (fd_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return;
    }
#if defined(__linux__)
    int seen = 0;
    while (seen < reads) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 5000) <= 0) {
        return;
      }
      alignas(inotify_event) char events[4096];
      const ssize_t got = ::read(fd_, events, sizeof events);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if ((event->mask & IN_CLOSE_NOWRITE) != 0) {
          return;
        }
        ++seen;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
#endif
  }

 private:
  int fd_ = -1;
};

// A file changed by another writer while the tool reads it. The tool reads a
// prefix of the bytes the file held, in order, and prints the code of exactly
// that: the CRC-64 must be the code of such a prefix, at least as long as the
// reads that had completed before the change; the SHA-1 (too costly to try
// every prefix of) must be a code.
class ChangingFile : public ::testing::Test {
 protected:
  static constexpr std::size_t initial_size = 8 << 20;
  static constexpr std::size_t appended_size = 8 << 20;
  static constexpr std::size_t piece = 64 << 10;
  static constexpr std::size_t read_size = 32 << 10;  // the tool's buffer

  void SetUp() override {
    content_ = random_bytes(initial_size + appended_size, 7);
    original_ = std::span(content_).first(initial_size);
    path_ = dir_.write_file("changing", original_);
  }

  // Runs the tool on the file and calls `change` once `reads` reads are done.
  template <typename Change>
  std::string code_while(const std::string& kind, int reads, Change change) {
    const ReadWatch watch(path_);
    std::thread changer([&] {
      watch.wait_for_reads(reads);
      change();
    });
    const ProcessResult r = run_tool({"-hash", kind, "-inputfile", path_});
    changer.join();
    return printed_code(r);
  }

  void append_the_rest() const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (std::size_t offset = initial_size; offset < content_.size(); offset += piece) {
      ASSERT_EQ(::write(fd, content_.data() + offset, piece), static_cast<ssize_t>(piece));
    }
    ::close(fd);
  }

  void truncate_to(std::size_t size) const {
    ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(size)), 0);
  }

  TempDir dir_;
  std::vector<std::uint8_t> content_;
  std::span<const std::uint8_t> original_;
  std::string path_;
};

TEST_F(ChangingFile, GrowingWhileRead) {
  for (const int reads : {1, 100}) {
    const std::string crc = code_while("crc64", reads, [this] { append_the_rest(); });
    EXPECT_TRUE(is_crc_of_prefix(crc, content_, initial_size)) << crc << " " << reads;
    truncate_to(initial_size);
    const std::string sha1 = code_while("sha1", reads, [this] { append_the_rest(); });
    EXPECT_TRUE(is_sha1_code(sha1)) << sha1 << " " << reads;
    truncate_to(initial_size);
  }
}

TEST_F(ChangingFile, ShrinkingWhileRead) {
  for (const std::size_t new_size : {std::size_t{1} << 20, std::size_t{0}}) {
    for (const int reads : {1, 100}) {
      dir_.write_file("changing", original_);
      const std::string crc = code_while("crc64", reads, [&] { truncate_to(new_size); });
#if defined(__linux__)
      const std::size_t shortest = std::max(new_size, read_size * static_cast<std::size_t>(reads));
#else
      const std::size_t shortest = new_size;
#endif
      EXPECT_TRUE(is_crc_of_prefix(crc, original_, shortest)) << crc << " " << new_size;

      dir_.write_file("changing", original_);
      const std::string sha1 = code_while("sha1", reads, [&] { truncate_to(new_size); });
      EXPECT_TRUE(is_sha1_code(sha1)) << sha1 << " " << new_size;
    }
  }
}

// Standard output shared with a parent that made it non-blocking, and full
// when the tool starts: the line goes out once the reader drains the pipe.
TEST(OddOutputs, FullNonBlockingPipeOnStandardOutput) {
  const TempDir dir;
  const std::string path = dir.write_file("digits", "123456789");
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string filler;
  for (;;) {
    const std::string chunk(4096, '.');
    const ssize_t put = ::write(pipe_fds[1], chunk.data(), chunk.size());
    if (put <= 0) {
      break;
    }
    filler.append(chunk, 0, static_cast<std::size_t>(put));
  }
  testing::ToolCommand command =
      testing::tool_command({"filecode", "-hash", "crc64", "-inputfile", path});
  std::vector<char*> argv;
  for (std::string& a : command.argv) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);  // keeps O_NONBLOCK: it belongs to the shared pipe end
    ::execv(command.program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // Give the tool time to meet the full pipe; if it is slower, the test only
  // proves less.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string received = testing::read_until_closed(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GE(received.size(), filler.size());
  EXPECT_EQ(received.substr(0, filler.size()), filler);
  EXPECT_EQ(received.substr(filler.size()), testing::result_line("11051210869376104954"));
}

TEST(OddPaths, PathFarPastTheSystemLimitGivesEmptyCode) {
  const std::string flat(100000, 'x');
  std::string deep;
  while (deep.size() < 100000) {
    deep += "d/";
  }
  deep += "f";
  for (const std::string& path : {flat, deep, "/" + flat}) {
    EXPECT_EQ(printed_code(run_tool({"-hash", "sha1", "-inputfile", path})), "");
    EXPECT_EQ(printed_code(run_tool({"-hash", "crc64", "-inputfile", path})), "");
  }
}

TEST(OddCommandLines, FiftyThousandRepeatsLastOneWins) {
  const TempDir dir;
  const std::string path = dir.write_file("digits", "123456789");
  // Alternate the two codes and both spellings; the count decides which comes last.
  for (const int repeats : {50000, 50001}) {
    std::vector<std::string> arguments;
    for (int i = 0; i < repeats; ++i) {
      if (i % 2 == 0) {
        arguments.insert(arguments.end(), {"-hash", "sha1"});
      } else {
        arguments.emplace_back("--hash=crc64");
      }
    }
    arguments.insert(arguments.end(), {"-inputfile", path});
    const std::string expected =
        repeats % 2 == 1 ? "F7C3BC1D808E04732ADF679965CCC34CA7AE3441" : "11051210869376104954";
    EXPECT_EQ(printed_code(run_tool(arguments)), expected) << repeats;
  }
}

}  // namespace
}  // namespace filecode
