// What the batch asks around each file's read when its options say so: the
// store's code before the file is read, the change check from before the
// first read to after the last, and the code kept in the store once read.
// Both workers (one_file_worker.hpp, lane_feeder.hpp) go through here, so a
// file is checked the same way whichever hashes it. With neither the check
// nor a store, every call returns at once and no fact is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "file_code/input_file.hpp"
#include "filecode/filecode.h"
#include "library/stream.hpp"
#include "library/system.hpp"

namespace filecode::library {

// Opens a file to hash. Where the batch reads ahead, its threads hold a
// descriptor each for a moment: a lack of descriptors is waited out a little
// before it counts, so that reading ahead never fails a file that would
// open without it.
template <typename Char>
filecode::platform::OpenStatus open_to_hash(filecode::NamedFile<Char>& file,
                                            const Stream<Char>& stream) {
  constexpr int attempts = 200;  // of 1 ms: far longer than any descriptor is held
  for (int attempt = 1;; ++attempt) {
    const filecode::platform::OpenStatus status = file.source().open(&file);
    if (status == filecode::platform::OpenStatus::opened || !stream.reads_ahead ||
        attempt == attempts || !out_of_descriptors(last_error())) {
      return status;
    }
    pause_ms(1);
  }
}

template <typename Char>
class FileWatch {
 public:
  FileWatch() = default;
  FileWatch(const Stream<Char>& stream, const Char* path, std::size_t length)
      : kind_(stream.kind()),
        check_changes_(stream.check_changes),
        store_(stream.store),
        path_(path),
        length_(length) {}

  // Before the file is opened: the store's code for the file the path
  // names now, where its facts can be had without opening it. True with
  // the code and size set; nothing is opened then.
  bool known_by_path(char* code, std::uint64_t& size) {
    if (store_ == nullptr || store_->lookup == nullptr) {
      return false;
    }
    platform::FileFacts facts;
    const platform::SystemError error = platform::save_system_error();
    const bool told = platform::read_facts(path_, length_, facts);
    platform::restore_system_error(error);
    looked_up_ = told;
    return told && facts.regular && ask(facts, code, size);
  }

  // Once the file is open, before its first read: its facts, where the
  // check or the store needs them, and the store's code if it was not
  // asked by path. True with the code and size set: the caller closes the
  // file and reads none of it.
  bool opened(platform::InputFile file, char* code, std::uint64_t& size) {
    if (!check_changes_ && store_ == nullptr) {
      return false;
    }
    const platform::SystemError error = platform::save_system_error();
    have_before_ = platform::read_facts(file, before_);
    platform::restore_system_error(error);
    if (!have_before_ || !before_.regular) {
      return false;  // the facts of pipes and devices say nothing of their bytes
    }
    return !looked_up_ && store_ != nullptr && store_->lookup != nullptr &&
           ask(before_, code, size);
  }

  // After the last read, before the file is closed.
  void ended(platform::InputFile file) {
    if (have_before_ && before_.regular) {
      const platform::SystemError error = platform::save_system_error();
      have_after_ = platform::read_facts(file, after_);
      platform::restore_system_error(error);
    }
  }

  // What a file read to its end with `code` comes to: FILECODE_E_CHANGED
  // where the check is asked for and the file changed, FILECODE_OK
  // otherwise. A code of an unchanged regular file goes to the store.
  int finish(const char* code) {
    if (!have_before_ || !before_.regular) {
      return FILECODE_OK;
    }
    const bool unchanged = have_after_ && after_.same_as(before_);
    if (!unchanged) {
      return check_changes_ ? FILECODE_E_CHANGED : FILECODE_OK;
    }
    if (store_ != nullptr && store_->store != nullptr) {
      const filecode_file_facts facts = c_facts(before_);
      store_->store(store_->context, kind_, path_, &facts, code);
    }
    return FILECODE_OK;
  }

 private:
  static filecode_file_facts c_facts(const platform::FileFacts& facts) {
    return {facts.device, facts.inode, facts.size, facts.mtime_ns, facts.ctime_ns};
  }

  bool ask(const platform::FileFacts& facts, char* code, std::uint64_t& size) {
    const filecode_file_facts asked = c_facts(facts);
    code[0] = '\0';
    if (store_->lookup(store_->context, kind_, path_, &asked, code) != 1) {
      return false;
    }
    // An answer that is no code of this kind is no answer.
    if (!well_formed(code)) {
      code[0] = '\0';
      return false;
    }
    size = facts.size;
    return true;
  }

  // The code as the tool prints it: 40 upper-case hexadecimal digits, or
  // the decimal number of a 64-bit value, without leading zeros.
  bool well_formed(const char* code) const {
    std::size_t length = 0;
    while (length < FILECODE_CODE_SIZE && code[length] != '\0') {
      const char c = code[length];
      const bool digit = c >= '0' && c <= '9';
      if (!(digit || (kind_ == FILECODE_SHA1 && c >= 'A' && c <= 'F'))) {
        return false;
      }
      ++length;
    }
    if (kind_ == FILECODE_SHA1) {
      return length == 40;
    }
    constexpr char largest[] = "18446744073709551615";
    if (length == 0 || length > 20 || (length > 1 && code[0] == '0')) {
      return false;
    }
    return length < 20 || std::strncmp(code, largest, 20) <= 0;
  }

  int kind_ = 0;
  bool check_changes_ = false;
  const filecode_code_store* store_ = nullptr;
  const Char* path_ = nullptr;
  std::size_t length_ = 0;
  bool looked_up_ = false;
  bool have_before_ = false;
  bool have_after_ = false;
  platform::FileFacts before_;
  platform::FileFacts after_;
};

}  // namespace filecode::library
