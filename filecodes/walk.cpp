// The walk, the same on every OS: a stack of folders, each listed whole,
// sorted and closed before its entries are visited, so that a deep tree holds
// one open folder at a time. walk_system.hpp is what it asks of the system.
#include "filecodes/walk.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "filecodes/walk_system.hpp"

namespace filecodes {

namespace {

const char* special_message(EntryKind kind) {
  switch (kind) {
    case EntryKind::fifo:
      return "a FIFO, not opened in a walk";
    case EntryKind::socket:
      return "a socket, not opened in a walk";
    case EntryKind::char_device:
      return "a character device, not opened in a walk";
    case EntryKind::block_device:
      return "a block device, not opened in a walk";
    default:
      return "neither a file nor a folder, not opened in a walk";
  }
}

}  // namespace

struct Walker::State {
  NativeString root;
  bool follow;
  bool started = false;
  std::vector<Folder> stack;

  // Lists the folder at `path` onto the stack; false with `word` and
  // `message` saying why not.
  bool enter(const NativeString& path, std::string& word, std::string& message) {
    const auto inside = [this](const FolderId& id) {
      return std::any_of(stack.begin(), stack.end(),
                         [&id](const Folder& folder) { return folder.id == id; });
    };
    Folder folder;
    int cause = 0;
    // A folder's identity costs Windows a handle, and there only a followed
    // link leads back into the walk, so it is asked for then; POSIX has it
    // free from the open folder and checks always (a bind mount leads back
    // too).
    switch (list_folder(path, follow, inside, folder, cause)) {
      case Listed::ok:
        break;
      case Listed::seen:
        word = "loop";
        message = "a link to a folder the walk is already in, not followed again";
        return false;
      case Listed::failed:
        word = cause_word(cause);
        message = cause_message(cause);
        return false;
    }
    std::sort(folder.entries.begin(), folder.entries.end());
    stack.push_back(std::move(folder));
    return true;
  }
};

Walker::Walker(NativeString root, bool follow) : state_(std::make_unique<State>()) {
  state_->root = std::move(root);
  state_->follow = follow;
}

Walker::~Walker() = default;

Walker::Step Walker::next(NativeString& path, std::string& word, std::string& message) {
  State& s = *state_;
  if (!s.started) {
    s.started = true;
    if (!s.enter(s.root, word, message)) {
      path = s.root;
      return Step::record;
    }
  }
  while (!s.stack.empty()) {
    Folder& folder = s.stack.back();
    if (folder.next == folder.entries.size()) {
      s.stack.pop_back();
      continue;
    }
    const FolderEntry& entry = folder.entries[folder.next++];
    path.assign(folder.path).append(entry.name);
    EntryKind kind = EntryKind::other;
    int cause = 0;
    if (!entry_kind(path, entry, s.follow, kind, cause)) {
      word = cause_word(cause);
      message = cause_message(cause);
      return Step::record;
    }
    switch (kind) {
      case EntryKind::file:
        return Step::file;
      case EntryKind::link:
        continue;
      case EntryKind::folder:
        if (!s.enter(path, word, message)) {
          return Step::record;
        }
        continue;
      default:
        word = "not-a-file";
        message = special_message(kind);
        return Step::record;
    }
  }
  return Step::end;
}

}  // namespace filecodes
