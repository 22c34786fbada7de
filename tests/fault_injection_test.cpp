// The real binary with system calls made to fail by strace's fault injection:
// the failures a reader seam cannot reach because they happen in the platform
// layer itself (the read, the close, the write of the result line).
//
// strace -P limits both the trace and the injection to calls on one file (the
// input, or the file standard output goes to), so "the second read" means the
// second read of that file whatever the loader or a sanitizer runtime reads
// first. Skipped where strace is missing or
// ptrace is not permitted.
#include <fcntl.h>
#include <filecode/filecode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/expected_output.hpp"
#include "support/oracles.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tool.hpp"

extern char** environ;

namespace filecode {
namespace {

using testing::library_crc64_of;
using testing::library_sha1_hex;
using testing::ProcessResult;
using testing::random_bytes;
using testing::run_process;
using testing::TempDir;

std::string line(const std::string& code) {
  return testing::result_line(code);
}

std::string find_strace() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/strace";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

class FaultInjection : public ::testing::Test {
 protected:
  static constexpr std::size_t file_size = 100000;  // three full 32 KiB reads, a short one, the end

  void SetUp() override {
    strace_ = find_strace();
    if (strace_.empty()) {
      GTEST_SKIP() << "strace is not installed";
    }
    const ProcessResult probe = run_process(strace_, {"strace", "-qq", "-o", "/dev/null", "true"});
    if (probe.status != 0) {
      GTEST_SKIP() << "strace cannot trace here (ptrace not permitted?): " << probe.err;
    }
    data_ = random_bytes(file_size, 3);
    path_ = dir_.write_file("input", data_);
    log_ = (dir_.path() / "trace").string();
  }

  std::string expected_code(const std::string& kind) const {
    return kind == "sha1" ? library_sha1_hex(data_) : std::to_string(library_crc64_of(data_));
  }

  // Runs the tool under strace with `strace_options`; the trace goes to log_.
  ProcessResult traced(const std::vector<std::string>& strace_options,
                       const std::string& kind) const {
    return run_process(strace_, strace_command(strace_options, kind), options());
  }

  // The same with standard output sent to a file, so that -P can single out
  // the writes of the result line: a sanitizer runtime writes to pipes of its
  // own, and a failure injected there would break the runtime, not the tool.
  ProcessResult traced_to_file(const std::string& injection, const std::string& kind) const {
    const std::string out_path = (dir_.path() / "out").string();
    std::vector<std::string> argv = {"sh", "-c", "exec >\"$0\" && exec \"$@\"", out_path};
    const std::vector<std::string> command =
        strace_command({"-P", out_path, "-e", "trace=write", "-e", injection}, kind);
    argv.insert(argv.end(), command.begin(), command.end());
    argv[4] = strace_;  // exec needs the full path, not the name
    ProcessResult r = run_process("/bin/sh", argv, options());
    std::ifstream in(out_path, std::ios::binary);
    r.out.assign(std::istreambuf_iterator<char>(in), {});
    return r;
  }

  std::vector<std::string> strace_command(const std::vector<std::string>& strace_options,
                                          const std::string& kind) const {
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", log_};
    argv.insert(argv.end(), strace_options.begin(), strace_options.end());
    // LeakSanitizer cannot run under ptrace; a sanitized build would fail on exit.
    const char* asan = std::getenv("ASAN_OPTIONS");
    argv.insert(argv.end(),
                {"-E", std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"});
    // strace starts the command with its own path as the invocation name.
    const testing::ToolCommand tool =
        testing::tool_command({"filecode", "-hash", kind, "-inputfile", path_});
    argv.push_back(tool.program);
    argv.insert(argv.end(), tool.argv.begin() + 1, tool.argv.end());
    return argv;
  }

  // The batch program's command, through the emulator where the tool runs
  // under one; argv holds the invocation name first.
  static testing::ToolCommand batch_command(const std::vector<std::string>& argv) {
    testing::ToolCommand command = testing::tool_command(argv);
    for (std::string& word : command.argv) {
      if (word == FILECODE_EXE) {
        word = FILECODE_BATCH_EXE;
      }
    }
    if (command.program == FILECODE_EXE) {
      command.program = FILECODE_BATCH_EXE;
    }
    return command;
  }

  static testing::ProcessOptions options() {
    testing::ProcessOptions o;
    o.timeout_seconds = 20;
    return o;
  }

  std::string trace() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Closes of the descriptor the input file was opened on, as the trace shows.
  int closes_of_input() const {
    const std::string text = trace();
    std::stringstream lines(text);
    std::string fd;
    for (std::string l; fd.empty() && std::getline(lines, l);) {
      const std::size_t result = l.rfind(") = ");
      if (l.find("open") != std::string::npos && l.find('"' + path_ + '"') != std::string::npos &&
          result != std::string::npos) {
        fd = l.substr(result + 4, l.find_first_not_of("0123456789", result + 4) - result - 4);
      }
    }
    if (fd.empty()) {
      ADD_FAILURE() << "the input file was never opened:\n" << text;
      return -1;
    }
    return occurrences(text, "close(" + fd + ")");
  }

  int injected() const { return occurrences(trace(), "(INJECTED)"); }

  static int occurrences(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++count;
    }
    return count;
  }

  std::string strace_;
  TempDir dir_;
  std::vector<std::uint8_t> data_;
  std::string path_;
  std::string log_;
};

TEST_F(FaultInjection, FailingReadGivesEmptyCodeAndClosesOnce) {
  // The first read, one in the middle, and the read that would report the end.
  for (const std::string when : {"1", "3", "5"}) {
    for (const std::string kind : {"sha1", "crc64"}) {
      const ProcessResult r =
          traced({"-P", path_, "-e", "inject=read:error=EIO:when=" + when}, kind);
      EXPECT_EQ(r.status, 0) << kind << " read " << when;
      EXPECT_EQ(r.out, line("")) << kind << " read " << when;
      EXPECT_EQ(r.err, "") << kind << " read " << when;
      EXPECT_EQ(injected(), 1) << trace();
      EXPECT_EQ(closes_of_input(), 1) << trace();
    }
  }
}

TEST_F(FaultInjection, FailingReadInABatchFailsThatFileAlone) {
  // The input sits among many other files, more than one thread hashes at
  // once; its second read fails. Every other file keeps its code, and the
  // input is closed once.
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> contents;
  for (std::size_t i = 0; i < 40; ++i) {
    contents.push_back(random_bytes(i * 4099 % 150000, 100 + i));
    paths.push_back(dir_.write_file("other" + std::to_string(i), contents.back()));
  }
  const std::size_t victim = 17;
  paths.insert(paths.begin() + victim, path_);
  contents.insert(contents.begin() + victim, data_);
  for (const std::string threads : {"1", "2", "0"}) {
    for (const std::string kind : {"sha1", "crc64"}) {
      std::vector<std::string> argv = {"batch_codes", kind, threads};
      argv.insert(argv.end(), paths.begin(), paths.end());
      const testing::ToolCommand batch = batch_command(argv);
      std::vector<std::string> command = {
          "strace", "-f", "-qq", "-o", log_, "-P", path_, "-e", "inject=read:error=EIO:when=2"};
      // LeakSanitizer cannot run under ptrace; a sanitized build would fail on exit.
      const char* asan = std::getenv("ASAN_OPTIONS");
      command.insert(command.end(),
                     {"-E", std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"});
      command.push_back(batch.program);
      command.insert(command.end(), batch.argv.begin() + 1, batch.argv.end());
      const ProcessResult r = run_process(strace_, command, options());
      std::string expected;
      for (std::size_t i = 0; i < paths.size(); ++i) {
        expected += i == victim      ? std::to_string(FILECODE_E_READ) + " \n"
                    : kind == "sha1" ? "0 " + library_sha1_hex(contents[i]) + "\n"
                                     : "0 " + std::to_string(library_crc64_of(contents[i])) + "\n";
      }
      EXPECT_EQ(r.status, 0) << kind << ", threads " << threads << r.err;
      EXPECT_EQ(r.out, expected) << kind << ", threads " << threads;
      EXPECT_EQ(injected(), 1) << trace();
      EXPECT_EQ(closes_of_input(), 1) << trace();
    }
  }
}

TEST_F(FaultInjection, ThreadsThatCannotStartLeaveTheBatchToTheCaller) {
  // Every thread the batch asks for fails to start, or the signal mask that
  // keeps signals off the library's threads cannot be set, so that none may
  // start; the calling thread does all the work, and that is no error.
  if (testing::tool_runs_under_emulator()) {
    GTEST_SKIP() << "the emulator starts threads of its own, which must not fail";
  }
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> contents;
  for (std::size_t i = 0; i < 20; ++i) {
    contents.push_back(random_bytes(i * 7919 % 70000, 200 + i));
    paths.push_back(dir_.write_file("file" + std::to_string(i), contents.back()));
  }
  const struct {
    std::string injection;
    bool may_clone;
  } failures[] = {
      {"inject=clone,clone3:error=EAGAIN", true},
      {"inject=rt_sigprocmask:error=EINVAL", false},
  };
  for (const auto& failure : failures) {
    for (const std::string threads : {"0", "8"}) {
      std::vector<std::string> argv = {"batch_codes", "sha1", threads};
      argv.insert(argv.end(), paths.begin(), paths.end());
      const testing::ToolCommand batch = batch_command(argv);
      std::vector<std::string> command = {
          "strace", "-f", "-qq", "-o", log_, "-e", "trace=clone,clone3,rt_sigprocmask",
          "-e",     failure.injection};
      const char* asan = std::getenv("ASAN_OPTIONS");
      command.insert(command.end(), {"-E", std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                               ":detect_leaks=0"});
      command.push_back(batch.program);
      command.insert(command.end(), batch.argv.begin() + 1, batch.argv.end());
      const ProcessResult r = run_process(strace_, command, options());
      std::string expected;
      for (const std::vector<std::uint8_t>& content : contents) {
        expected += "0 " + library_sha1_hex(content) + "\n";
      }
      const std::string what = failure.injection + ", threads " + threads;
      EXPECT_EQ(r.status, 0) << what << r.err;
      EXPECT_EQ(r.out, expected) << what;
      EXPECT_GE(injected(), 1) << trace();
      if (!failure.may_clone) {
        // Only what a sanitizer's runtime may start: as many as with one
        // thread.
        const int started = occurrences(trace(), "clone");
        std::vector<std::string> one = command;
        *std::find(one.begin(), one.end(), threads) = "1";
        EXPECT_EQ(run_process(strace_, one, options()).status, 0);
        EXPECT_EQ(started, occurrences(trace(), "clone")) << what << ": a thread started\n"
                                                           << trace();
      }
    }
  }
}

// A cgroup of the test's own with a CPU quota, under cgroup v1's cpu
// controller or cgroup v2, wherever this process may make one (root, a
// writable hierarchy); removed again at the end.
class QuotaGroup {
 public:
  explicit QuotaGroup(const std::string& name) {
    const std::string v1 = "/sys/fs/cgroup/cpu/" + name;
    const std::string v2 = "/sys/fs/cgroup/" + name;
    if (::mkdir(v1.c_str(), 0755) == 0) {
      path_ = v1;
      unified_ = false;
    } else if (std::ifstream("/sys/fs/cgroup/cgroup.controllers").good() &&
               ::mkdir(v2.c_str(), 0755) == 0) {
      path_ = v2;
      unified_ = true;
    }
  }
  ~QuotaGroup() {
    if (!path_.empty()) {
      ::rmdir(path_.c_str());
    }
  }
  QuotaGroup(const QuotaGroup&) = delete;
  QuotaGroup& operator=(const QuotaGroup&) = delete;

  // Quota and period in microseconds; false if the group has no such limit.
  bool limit(long quota, long period) const {
    if (path_.empty()) {
      return false;
    }
    if (unified_) {
      std::ofstream(path_ + "/cpu.max") << quota << ' ' << period << '\n';
      std::string text;
      std::getline(std::ifstream(path_ + "/cpu.max"), text);
      return text == std::to_string(quota) + ' ' + std::to_string(period);
    }
    std::ofstream(path_ + "/cpu.cfs_period_us") << period << '\n';
    std::ofstream(path_ + "/cpu.cfs_quota_us") << quota << '\n';
    long got = 0;
    std::ifstream(path_ + "/cpu.cfs_quota_us") >> got;
    return got == quota;
  }
  const std::string& procs() const { return procs_ = path_ + "/cgroup.procs"; }

 private:
  std::string path_;
  bool unified_ = false;
  mutable std::string procs_;
};

TEST_F(FaultInjection, ThreadsZeroKeepsToTheCpuQuota) {
  // A batch asked for one thread per CPU starts no more than the process's
  // CPU quota lets run at once, however many CPUs it may run on.
  if (testing::tool_runs_under_emulator()) {
    GTEST_SKIP() << "the emulator starts threads of its own";
  }
  if (std::thread::hardware_concurrency() < 2) {
    GTEST_SKIP() << "one CPU: no quota can make fewer threads";
  }
  const QuotaGroup group("filecode-test-" + std::to_string(::getpid()));
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < 8; ++i) {
    paths.push_back(dir_.write_file("file" + std::to_string(i), random_bytes(70000, 300 + i)));
  }
  // The threads started in the group, counted by strace. A sanitizer's
  // runtime may start one of its own once the process has two, so threads 0
  // is held to the same count as the number of threads the quota allows.
  const auto clones = [&](const std::string& threads) {
    std::vector<std::string> argv = {"sh", "-c", "echo $$ >\"$0\" && exec \"$@\"", group.procs(),
                                     strace_, "-f", "-qq", "-o", log_, "-e", "trace=clone,clone3"};
    const char* asan = std::getenv("ASAN_OPTIONS");
    argv.insert(argv.end(),
                {"-E", std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"});
    const testing::ToolCommand batch = batch_command({"batch_codes", "sha1", threads});
    argv.push_back(batch.program);
    argv.insert(argv.end(), batch.argv.begin() + 1, batch.argv.end());
    argv.insert(argv.end(), paths.begin(), paths.end());
    const ProcessResult r = run_process("/bin/sh", argv, options());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(occurrences(r.out, "0 "), 8) << r.out;
    return occurrences(trace(), "clone");
  };
  // One CPU's worth, and one and a half (which rounds up to two).
  for (const auto& [quota, threads] : {std::pair{100000L, 1}, {150000L, 2}}) {
    if (!group.limit(quota, 100000)) {
      GTEST_SKIP() << "no cgroup with a CPU quota can be made here";
    }
    const int expected = clones(std::to_string(threads));
    EXPECT_EQ(clones("0"), expected) << "quota " << quota << " of 100000\n" << trace();
    EXPECT_GE(expected, threads - 1);
  }
}

TEST_F(FaultInjection, InterruptedCallsAreRetried) {
  // Every other read fails with EINTR, so each read that delivers bytes comes
  // after an interrupted one; an interrupted open is retried as well.
  for (const std::string injection :
       {"inject=read:error=EINTR:when=1+2", "inject=openat:error=EINTR:when=1"}) {
    for (const std::string kind : {"sha1", "crc64"}) {
      const ProcessResult r = traced({"-P", path_, "-e", injection}, kind);
      EXPECT_EQ(r.status, 0) << kind << " " << injection;
      EXPECT_EQ(r.out, line(expected_code(kind))) << kind << " " << injection;
      EXPECT_GE(injected(), 1) << trace();
      EXPECT_EQ(closes_of_input(), 1) << trace();
    }
  }
}

TEST_F(FaultInjection, FailingCloseLeavesTheCode) {
  for (const std::string kind : {"sha1", "crc64"}) {
    const ProcessResult r = traced({"-P", path_, "-e", "inject=close:error=EIO"}, kind);
    EXPECT_EQ(r.status, 0) << kind;
    EXPECT_EQ(r.out, line(expected_code(kind))) << kind;
    EXPECT_EQ(r.err, "") << kind;
    EXPECT_EQ(injected(), 1) << trace();
    EXPECT_EQ(closes_of_input(), 1) << trace();
  }
}

TEST_F(FaultInjection, FailingWriteOfTheResultLineLeavesStatusZero) {
  for (const std::string error : {"EPIPE", "ENOSPC", "EIO"}) {
    const ProcessResult r = traced_to_file("inject=write:error=" + error, "sha1");
    EXPECT_EQ(r.signal, 0) << error;
    EXPECT_EQ(r.status, 0) << error;
    EXPECT_EQ(r.out, "") << error;
    EXPECT_EQ(r.err, "") << error;
    EXPECT_GE(injected(), 1) << trace();
  }
}

TEST_F(FaultInjection, WriteThatWouldBlockIsRetried) {
  // EAGAIN is what a full non-blocking pipe says; the line must still go out.
  const ProcessResult r = traced_to_file("inject=write:error=EAGAIN:when=1", "crc64");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, line(expected_code("crc64")));
  EXPECT_EQ(injected(), 1) << trace();
}

TEST_F(FaultInjection, WriteThatTakesNothingDoesNotHang) {
  const ProcessResult r = traced_to_file("inject=write:retval=0", "sha1");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_GE(injected(), 1) << trace();
}

// Runs the tool with an empty argument vector, which no shell can do. Linux
// since 5.18 hands the program a single empty argument instead; older kernels
// and other systems give argc == 0. Either way there is nothing to parse.
TEST(EmptyArgumentVector, PrintsTheEmptyCode) {
  if (testing::tool_runs_under_emulator()) {
    // The emulator always hands its guest an invocation name; an empty one is
    // what Linux gives in place of none.
    const ProcessResult r = testing::run_tool({""});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, line(""));
    return;
  }
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    char* const no_arguments[] = {nullptr};
    ::execve(FILECODE_EXE, no_arguments, environ);
    ::_exit(127);
  }
  ::close(out[1]);
  const std::string printed = testing::read_until_closed(out[0]);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(printed, line(""));
}

}  // namespace
}  // namespace filecode
