// A walk's folders on Windows, through the wide API: listed by
// FindFirstFileExW (basic information, large fetch), a folder's identity, its
// volume serial number and file index, from a handle opened for it. Reparse
// points that stand for another name (symbolic links, junctions) are the
// links; other reparse points (deduplicated or cloud files) are files like
// any other. What an entry is comes from its attributes alone. The walk's
// threads come from _beginthreadex.
#include <process.h>
#include <windows.h>

#include <string_view>
#include <utility>

#include "filecodes/walk_system.hpp"

namespace filecodes {

namespace {

bool folder_id(const NativeString& path, FolderId& id, int& cause) {
  const HANDLE handle =
      ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    cause = static_cast<int>(::GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
  cause = static_cast<int>(::GetLastError());
  ::CloseHandle(handle);
  id = {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return known;
}

EntryKind kind_of(const FolderEntry& entry, bool follow) {
  const bool link = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                    IsReparseTagNameSurrogate(entry.reparse_tag);
  if (link && !follow) {
    return EntryKind::link;
  }
  return (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::folder : EntryKind::file;
}

class WindowsThread final : public WalkThread {
 public:
  explicit WindowsThread(std::function<void()> body) : body_(std::move(body)) {}
  ~WindowsThread() override {
    if (thread_ != nullptr) {
      ::WaitForSingleObject(thread_, INFINITE);
      ::CloseHandle(thread_);
    }
  }
  WindowsThread(const WindowsThread&) = delete;
  WindowsThread& operator=(const WindowsThread&) = delete;

  bool start() {
    // A listing is a FindNextFileW loop and a sort; the default 1 MiB
    // reservation would only be address space, but there is no use for it.
    const std::uintptr_t thread = ::_beginthreadex(nullptr, 256U * 1024U, &WindowsThread::run, this,
                                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    thread_ = reinterpret_cast<HANDLE>(thread);
    return thread_ != nullptr;
  }

 private:
  static unsigned __stdcall run(void* self) {
    static_cast<WindowsThread*>(self)->body_();
    return 0;
  }

  std::function<void()> body_;
  HANDLE thread_ = nullptr;
};

}  // namespace

Listed list_folder(const NativeString& path, bool follow,
                   const std::function<bool(const FolderId&)>& seen, Folder& folder, int& cause) {
  if (follow) {
    FolderId id;
    if (!folder_id(path, id, cause)) {
      return Listed::failed;
    }
    if (seen(id)) {
      return Listed::seen;
    }
    folder.id = id;
  }
  folder.path = path;
  if (!folder.path.empty() && folder.path.back() != L'\\' && folder.path.back() != L'/' &&
      folder.path.back() != L':') {
    folder.path += L'\\';
  }
  WIN32_FIND_DATAW data{};
  const std::wstring pattern = folder.path + L"*";
  const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    cause = static_cast<int>(::GetLastError());
    return cause == ERROR_FILE_NOT_FOUND ? Listed::ok : Listed::failed;  // an empty folder
  }
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") {
      continue;
    }
    std::wstring wide(name);
    std::string key = name_bytes(wide);
    folder.entries.push_back(
        {std::move(wide), std::move(key), data.dwFileAttributes, data.dwReserved0});
  } while (::FindNextFileW(find, &data) != 0);
  cause = static_cast<int>(::GetLastError());
  ::FindClose(find);
  if (cause != ERROR_NO_MORE_FILES) {
    return Listed::failed;
  }
  for (FolderEntry& entry : folder.entries) {
    entry.kind = kind_of(entry, follow);
  }
  return Listed::ok;
}

std::unique_ptr<WalkThread> start_walk_thread(std::function<void()> body) {
  auto thread = std::make_unique<WindowsThread>(std::move(body));
  if (!thread->start()) {
    return nullptr;
  }
  return thread;
}

}  // namespace filecodes
