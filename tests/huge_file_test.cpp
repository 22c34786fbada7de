// A sparse file past 4 GiB through the real binary: every byte count on the
// way (reads, the SHA-1 length field, the CRC) must be 64 bits wide. The holes
// read as zeros, so the oracles see the same bytes without a 4 GiB buffer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

using testing::OracleStream;
using testing::random_bytes;
using testing::TempDir;

constexpr std::uint64_t four_gib = std::uint64_t{1} << 32;

struct Extent {
  std::uint64_t offset;
  std::vector<std::uint8_t> bytes;
};

TEST(HugeFile, SparseFilePastFourGibMatchesOracles) {
  const std::uint64_t size = four_gib + 123;
  // Data at the start, across the 4 GiB boundary and up to the last byte.
  const std::vector<Extent> extents = {
      {0, random_bytes(1000, 1)},
      {four_gib - 37, random_bytes(70, 2)},
      {size - 50, random_bytes(50, 3)},
  };

  const TempDir dir;
  const std::string path = (dir.path() / "sparse").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const Extent& e : extents) {
    ASSERT_EQ(::pwrite(fd, e.bytes.data(), e.bytes.size(), static_cast<off_t>(e.offset)),
              static_cast<ssize_t>(e.bytes.size()));
  }
  ASSERT_EQ(::close(fd), 0);

  // The two runs and the oracles are independent: let them overlap.
  testing::ProcessOptions options;
  options.timeout_seconds = 240;
  testing::ProcessResult sha1_run;
  testing::ProcessResult crc64_run;
  std::thread sha1_thread([&] {
    sha1_run = testing::run_tool({"filecode", "-hash", "sha1", "-inputfile", path}, options);
  });
  std::thread crc64_thread([&] {
    crc64_run = testing::run_tool({"filecode", "-hash", "crc64", "-inputfile", path}, options);
  });

  OracleStream oracle;
  std::uint64_t position = 0;
  for (const Extent& e : extents) {
    oracle.update_zeros(e.offset - position);
    oracle.update(e.bytes);
    position = e.offset + e.bytes.size();
  }
  sha1_thread.join();
  crc64_thread.join();
  ASSERT_EQ(position, size);

  const std::string crc64 = std::to_string(oracle.crc64());
  const std::string sha1 = oracle.sha1_hex();
  for (const auto& [r, code] : {std::pair{&sha1_run, sha1}, std::pair{&crc64_run, crc64}}) {
    EXPECT_FALSE(r->timed_out) << code;
    EXPECT_EQ(r->status, 0) << code;
    EXPECT_EQ(r->out, testing::result_line(code));
    EXPECT_EQ(r->err, "") << code;
  }
}

}  // namespace
}  // namespace filecode
