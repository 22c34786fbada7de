// The walk on Windows, through the wide API. Each folder is listed whole,
// sorted by the UTF-8 (WTF-8) bytes of the names, so a tree walks in the
// same order as on Linux, and closed before its entries are visited. Reparse
// points that stand for another name (symbolic links, junctions) are not
// followed unless asked; other reparse points (deduplicated or cloud files)
// are files like any other.
#include <windows.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "filecodes/walk.hpp"

namespace filecodes {

namespace {

struct Entry {
  std::string key;  // the name's bytes, for the order
  std::wstring name;
  DWORD attributes;
  DWORD reparse_tag;
  bool operator<(const Entry& other) const { return key < other.key; }
};

struct FolderId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FolderId&) const = default;
};

struct Folder {
  std::wstring path;  // ready for names
  FolderId id;
  std::vector<Entry> entries;
  std::size_t next = 0;
};

bool folder_id(const std::wstring& path, FolderId& id) {
  const HANDLE handle = ::CreateFileW(path.c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
  const DWORD cause = ::GetLastError();
  ::CloseHandle(handle);
  ::SetLastError(cause);
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return known;
}

}  // namespace

struct Walker::State {
  std::wstring root;
  bool follow;
  bool started = false;
  bool looped = false;
  std::vector<Folder> stack;

  // Lists the folder at `path` onto the stack; false with the cause in
  // GetLastError().
  bool enter(const std::wstring& path) {
    looped = false;
    Folder folder;
    folder.path = path;
    if (!folder.path.empty() && folder.path.back() != L'\\' && folder.path.back() != L'/' &&
        folder.path.back() != L':') {
      folder.path += L'\\';
    }
    // Only a followed link can lead back into the walk, so the folders'
    // identities are only looked up then.
    if (follow) {
      if (!folder_id(path, folder.id)) {
        return false;
      }
      for (const Folder& above : stack) {
        if (above.id == folder.id) {
          looped = true;
          return false;
        }
      }
    }
    WIN32_FIND_DATAW data{};
    const std::wstring pattern = folder.path + L"*";
    const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                           FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
      if (::GetLastError() != ERROR_FILE_NOT_FOUND) {
        return false;
      }
    } else {
      do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") {
          continue;
        }
        std::wstring wide(name);
        std::string key = name_bytes(wide);
        folder.entries.push_back({std::move(key), std::move(wide), data.dwFileAttributes,
                                  data.dwReserved0});
      } while (::FindNextFileW(find, &data) != 0);
      const DWORD cause = ::GetLastError();
      ::FindClose(find);
      if (cause != ERROR_NO_MORE_FILES) {
        ::SetLastError(cause);
        return false;
      }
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
  const auto failure = [&] {
    if (std::exchange(s.looped, false)) {
      word = "loop";
      message = "a link to a folder the walk is already in, not followed again";
      return Step::record;
    }
    const int cause = static_cast<int>(::GetLastError());
    word = cause_word(cause);
    message = cause_message(cause);
    return Step::record;
  };
  if (!s.started) {
    s.started = true;
    if (!s.enter(s.root)) {
      path = s.root;
      return failure();
    }
  }
  while (!s.stack.empty()) {
    Folder& folder = s.stack.back();
    if (folder.next == folder.entries.size()) {
      s.stack.pop_back();
      continue;
    }
    const Entry& entry = folder.entries[folder.next++];
    path.assign(folder.path).append(entry.name);
    const bool link = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                      IsReparseTagNameSurrogate(entry.reparse_tag);
    if (link && !s.follow) {
      continue;
    }
    if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (!s.enter(path)) {
        return failure();
      }
      continue;
    }
    return Step::file;
  }
  return Step::end;
}

}  // namespace filecodes
