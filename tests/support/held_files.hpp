// Files in states only another process (or the test itself) can put them in.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace filecode::testing {

// A path that exists and that anyone who opens it for reading waits on
// forever: a FIFO with no writer on POSIX, a named pipe nobody writes to on
// Windows. A run that lists it as the input and still finishes proves the
// file was never opened.
class Tripwire {
 public:
  explicit Tripwire(const std::string& directory);
  ~Tripwire();
  Tripwire(const Tripwire&) = delete;
  Tripwire& operator=(const Tripwire&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* handle_ = nullptr;  // the pipe's server end on Windows
};

// Creates the file `path` with `content` and keeps it open for writing, the
// way a program that is still writing a log holds it: on Windows with write
// access and others allowed only to read.
class HeldForWriting {
 public:
  HeldForWriting(const std::string& path, std::string_view content);
  ~HeldForWriting();
  HeldForWriting(const HeldForWriting&) = delete;
  HeldForWriting& operator=(const HeldForWriting&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace filecode::testing
