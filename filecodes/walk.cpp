// The walk, the same on every OS: each folder listed whole, sorted and
// closed before its entries are visited, so that a deep tree holds no folder
// open. The folders after the one the walk is in, in the walk's order, are
// listed ahead on a few threads of the walk's own while the files before
// them are hashed: a folder's listing is a few reads of the disk when its
// metadata is not cached, and one at a time they add seconds to a cold
// run. The output does not change: the walk still visits every entry in its
// place, and only finds each folder it enters already listed (or lists it
// then, if no thread has got to it). walk_system.hpp is what it asks of the
// system. docs/filecodes.md says how far ahead, and what that holds.
#include "filecodes/walk.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "filecodes/walk_system.hpp"

namespace filecodes {

namespace {

// Far enough ahead to keep every thread busy through a run of small or
// empty folders, and to list the next folders while a folder of a few
// thousand files is hashed; near enough that what is held stays small
// (docs/filecodes.md).
constexpr std::size_t most_folders_ahead = 1024;
constexpr std::size_t most_entries_ahead = 65536;
constexpr std::size_t near_folders = 64;
constexpr std::size_t near_entries = 8192;

// The threads mostly wait for the disk, so there may be more of them than
// CPUs: a disk serves many reads at once. FILECODES_WALK_THREADS sets the
// number, for the tests and benchmarks; 0 lists every folder as the walk
// reaches it, on the caller's thread.
unsigned listing_threads() {
  if (const char* value = std::getenv("FILECODES_WALK_THREADS")) {
    char* end = nullptr;
    const unsigned long threads = std::strtoul(value, &end, 10);
    if (end != value && *end == '\0') {
      return static_cast<unsigned>(std::min(threads, 64UL));
    }
  }
  const unsigned cpus = std::thread::hardware_concurrency();
  return std::clamp(2 * cpus, 4U, 16U);
}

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

bool is_folder(const FolderEntry& entry) {
  return entry.kind == EntryKind::folder && entry.cause == 0;
}

// A folder of the walk: handed to a thread (a child of another), or entered
// (on the walk's stack). Its path and parent never change once it is
// handed out; its outcome and folder are written once, by whoever lists it,
// without the lock, and read by others only once `done` has been seen under
// it, and never change after. The rest is under the lock, but for `next`,
// which is the walk's alone.
struct Node {
  NativeString path;  // as the walk names it
  Node* parent = nullptr;
  bool done = false;
  Listed outcome = Listed::ok;
  int cause = 0;
  Folder folder;
  // The folders among the entries that have been handed to a thread and not
  // yet entered, in the entries' order, linked through `sibling`.
  std::unique_ptr<Node> first;
  Node* last = nullptr;
  std::unique_ptr<Node> sibling;
  // Every folder among the entries before this one has been handed to a
  // thread or entered.
  std::size_t claimed = 0;
  // No folder in or below this one is left for a thread.
  bool exhausted = false;
  std::size_t next = 0;  // the entry the walk visits next: the walk's alone
};

}  // namespace

struct Walker::State {
  NativeString root;
  bool follow = false;
  bool started = false;
  unsigned most_threads = 0;

  std::mutex mutex;
  std::condition_variable work;              // a folder to list, or the end
  std::condition_variable done;              // the folder the walk waits for is listed
  std::vector<std::unique_ptr<Node>> stack;  // the folders the walk is in
  std::size_t folders_ahead = 0;             // handed to a thread and not yet entered
  std::size_t entries_ahead = 0;             // in those of them that are listed
  std::size_t listing = 0;                   // handed to a thread and not yet listed
  bool full = false;                         // ahead as far as it goes, until the walk catches up
  const Node* waited_for = nullptr;
  unsigned idle = 0;
  bool stopping = false;
  struct Frame {
    Node* node;
    Node* child;   // the next of its listed children to look below
    bool settled;  // every child so far listed and exhausted
  };
  std::vector<Frame> frames;  // the search's, kept for its room
  std::vector<std::unique_ptr<WalkThread>> threads;

  // Lists `node` (without the lock): `ancestors`, the identities of the
  // folders above it, tell a loop.
  void list(Node& node, const std::vector<FolderId>& ancestors) const {
    const auto inside = [&ancestors](const FolderId& id) {
      return std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end();
    };
    // A folder's identity costs Windows a handle, and there only a followed
    // link leads back into the walk, so it is asked for then; POSIX has it
    // free from the open folder and checks always (a bind mount leads back
    // too).
    node.outcome = list_folder(node.path, follow, inside, node.folder, node.cause);
    if (node.outcome == Listed::ok) {
      std::sort(node.folder.entries.begin(), node.folder.entries.end());
    }
  }

  static void ancestors_of(const Node& node, std::vector<FolderId>& ids) {
    ids.clear();
    for (const Node* above = node.parent; above != nullptr; above = above->parent) {
      if (above->folder.id) {
        ids.push_back(*above->folder.id);
      }
    }
  }

  // The first folder, in the walk's order, that no thread has been handed
  // yet: in the folders the walk is in, the innermost first, and in those
  // listed below them. Only listed folders are looked into, so one being
  // listed is passed over for the folders after it.
  bool find(Node*& parent, std::size_t& index) {
    for (auto in = stack.rbegin(); in != stack.rend(); ++in) {
      Node& from = **in;
      if (from.exhausted) {
        continue;
      }
      // Depth first without recursion: a chain listed ahead may be a
      // thousand folders deep, and the threads' stacks are small.
      frames.clear();
      frames.push_back({&from, from.first.get(), true});
      while (!frames.empty()) {
        Frame& frame = frames.back();
        if (Node* child = frame.child) {
          frame.child = child->sibling.get();
          if (!child->done) {
            frame.settled = false;
          } else if (!child->exhausted) {
            frames.push_back({child, child->first.get(), true});
          }
          continue;
        }
        Node& node = *frame.node;
        const std::vector<FolderEntry>& entries = node.folder.entries;
        while (node.claimed < entries.size() && !is_folder(entries[node.claimed])) {
          ++node.claimed;
        }
        if (node.claimed < entries.size()) {
          parent = &node;
          index = node.claimed;
          return true;
        }
        node.exhausted = frame.settled;
        frames.pop_back();
        if (!frames.empty() && !node.exhausted) {
          frames.back().settled = false;
        }
      }
    }
    return false;
  }

  // Whether another folder may be listed while `listing` are: as far ahead
  // as the bounds allow, and once there not again until the walk has
  // caught up by a quarter, so that the threads list in runs rather than
  // wake for each folder the walk enters. Well ahead, one thread at a time
  // keeps it so (on cached metadata a listing takes microseconds, and more
  // threads would only take turns on the lock); near, all of them.
  bool room() {
    if (stopping) {
      return false;
    }
    if (full && folders_ahead <= most_folders_ahead / 4 * 3 &&
        entries_ahead <= most_entries_ahead / 4 * 3) {
      full = false;
    }
    if (folders_ahead >= most_folders_ahead || entries_ahead >= most_entries_ahead) {
      full = true;
    }
    if (full) {
      return false;
    }
    const bool near = folders_ahead - listing < near_folders && entries_ahead < near_entries;
    return listing < (near ? most_threads : 1U);
  }

  // The next folder for a thread to list, handed to it; nullptr if none.
  Node* claim() {
    Node* parent = nullptr;
    std::size_t index = 0;
    if (!room() || !find(parent, index)) {
      return nullptr;
    }
    parent->claimed = index + 1;
    auto node = std::make_unique<Node>();
    node->path.assign(parent->folder.path).append(parent->folder.entries[index].name);
    node->parent = parent;
    Node* const claimed = node.get();
    if (parent->last != nullptr) {
      parent->last->sibling = std::move(node);
    } else {
      parent->first = std::move(node);
    }
    parent->last = claimed;
    ++folders_ahead;
    ++listing;
    return claimed;
  }

  // After a change that may have made work: a thread for it, an idle one or
  // a new one.
  void wake() {
    Node* parent = nullptr;
    std::size_t index = 0;
    if (!room() || (idle == 0 && threads.size() >= most_threads) || !find(parent, index)) {
      return;
    }
    if (idle > 0) {
      work.notify_one();
      return;
    }
    std::unique_ptr<WalkThread> thread = start_walk_thread([this] { serve(); });
    if (thread) {
      threads.push_back(std::move(thread));
    } else {
      most_threads = static_cast<unsigned>(threads.size());  // the system has no more
    }
  }

  // A thread's life: list what is claimed until the walk stops.
  void serve() {
    std::vector<FolderId> ancestors;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      Node* node = claim();
      if (node == nullptr) {
        if (stopping) {
          return;
        }
        ++idle;
        work.wait(lock);
        --idle;
        continue;
      }
      wake();  // more for another thread
      ancestors_of(*node, ancestors);
      lock.unlock();
      list(*node, ancestors);
      lock.lock();
      node->done = true;
      --listing;
      entries_ahead += node->folder.entries.size();
      if (waited_for == node) {
        done.notify_one();
      }
    }
  }

  // The folder at `top`'s next entry, listed by a thread or here, on the
  // stack; false, with `word` and `message` saying why not.
  bool enter(Node& top, std::string& word, std::string& message) {
    std::unique_lock<std::mutex> lock(mutex);
    std::unique_ptr<Node> node;
    if (top.claimed > top.next) {
      // A thread has it: the first of those not yet entered.
      Node* const first = top.first.get();
      if (!first->done) {
        waited_for = first;
        done.wait(lock, [first] { return first->done; });
        waited_for = nullptr;
      }
      node = std::move(top.first);
      top.first = std::move(node->sibling);
      if (!top.first) {
        top.last = nullptr;
      }
      --folders_ahead;
      entries_ahead -= node->folder.entries.size();
    } else {
      top.claimed = top.next + 1;
      node = std::make_unique<Node>();
      node->path.assign(top.folder.path).append(top.folder.entries[top.next].name);
      node->parent = &top;
      std::vector<FolderId> ancestors;
      ancestors_of(*node, ancestors);
      lock.unlock();
      list(*node, ancestors);
      lock.lock();
      node->done = true;
    }
    if (!describe(*node, word, message)) {
      return false;
    }
    stack.push_back(std::move(node));
    wake();
    return true;
  }

  // false, with `word` and `message` saying why, if `node` was not listed.
  static bool describe(const Node& node, std::string& word, std::string& message) {
    switch (node.outcome) {
      case Listed::ok:
        return true;
      case Listed::seen:
        word = "loop";
        message = "a link to a folder the walk is already in, not followed again";
        return false;
      case Listed::failed:
        word = cause_word(node.cause);
        message = cause_message(node.cause);
        return false;
    }
    return false;
  }
};

Walker::Walker(NativeString root, bool follow) : state_(std::make_unique<State>()) {
  state_->root = std::move(root);
  state_->follow = follow;
  state_->most_threads = listing_threads();
}

Walker::~Walker() {
  {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    state_->work.notify_all();
  }
  // Each thread ends once the listing it is in has: only then may the
  // folders go.
  state_->threads.clear();
}

Walker::Step Walker::next(NativeString& path, std::string& word, std::string& message) {
  State& s = *state_;
  if (!s.started) {
    s.started = true;
    auto root = std::make_unique<Node>();
    root->path = s.root;
    s.list(*root, {});
    if (!State::describe(*root, word, message)) {
      path = s.root;
      return Step::record;
    }
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.stack.push_back(std::move(root));
    s.wake();
  }
  while (!s.stack.empty()) {
    Node& top = *s.stack.back();
    const std::vector<FolderEntry>& entries = top.folder.entries;
    if (top.next == entries.size()) {
      const std::lock_guard<std::mutex> lock(s.mutex);
      s.stack.pop_back();
      continue;
    }
    const FolderEntry& entry = entries[top.next];
    path.assign(top.folder.path).append(entry.name);
    if (entry.cause != 0) {
      ++top.next;
      word = cause_word(entry.cause);
      message = cause_message(entry.cause);
      return Step::record;
    }
    switch (entry.kind) {
      case EntryKind::file:
        ++top.next;
        return Step::file;
      case EntryKind::link:
        ++top.next;
        continue;
      case EntryKind::folder: {
        const bool entered = s.enter(top, word, message);
        ++top.next;
        if (!entered) {
          return Step::record;
        }
        continue;
      }
      default:
        ++top.next;
        word = "not-a-file";
        message = special_message(entry.kind);
        return Step::record;
    }
  }
  return Step::end;
}

}  // namespace filecodes
