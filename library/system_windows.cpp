// The batch's system layer on Windows: slim reader/writer locks, condition
// variables, GetTickCount64, the thread's last error. Windows delivers no
// signals to threads, so threads start as they are.
#include <windows.h>

#include <new>

#include "library/system.hpp"

namespace filecode::library {

namespace {

struct NativeMonitor {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
};

NativeMonitor& native(unsigned char* room) {
  return *std::launder(reinterpret_cast<NativeMonitor*>(room));
}

constexpr std::size_t small_stack_size = std::size_t{128} << 10;

HANDLE& handle_of(Thread& thread) {
  return *std::launder(reinterpret_cast<HANDLE*>(thread.native));
}

DWORD WINAPI thread_entry(LPVOID start) {
  const Thread& thread = *static_cast<const Thread*>(start);
  thread.main(thread.argument);
  return 0;
}

}  // namespace

static_assert(sizeof(NativeMonitor) <= sizeof(unsigned char[128]) && alignof(NativeMonitor) <= 16);
static_assert(sizeof(HANDLE) <= sizeof Thread::native);

Monitor::Monitor() noexcept {
  new (native_) NativeMonitor;
}
Monitor::~Monitor() = default;

void Monitor::lock() noexcept {
  ::AcquireSRWLockExclusive(&native(native_).lock);
}
bool Monitor::try_lock() noexcept {
  return ::TryAcquireSRWLockExclusive(&native(native_).lock) != 0;
}
void Monitor::unlock() noexcept {
  ::ReleaseSRWLockExclusive(&native(native_).lock);
}
void Monitor::wake_all() noexcept {
  ::WakeAllConditionVariable(&native(native_).changed);
}
void Monitor::wake_one() noexcept {
  ::WakeConditionVariable(&native(native_).changed);
}

void Monitor::wait_for(std::uint64_t milliseconds) noexcept {
  NativeMonitor& m = native(native_);
  ::SleepConditionVariableSRW(&m.changed, &m.lock, static_cast<DWORD>(milliseconds), 0);
}

std::uint64_t now_ms() noexcept {
  return ::GetTickCount64();
}

int last_error() noexcept {
  return static_cast<int>(::GetLastError());
}
int out_of_memory_error() noexcept {
  return ERROR_NOT_ENOUGH_MEMORY;
}

bool start_thread(Thread& thread, ThreadMain main, void* argument, bool small_stack) noexcept {
  thread.main = main;
  thread.argument = argument;
  HANDLE& handle = *new (thread.native) HANDLE{};
  handle = ::CreateThread(nullptr, small_stack ? small_stack_size : 0, thread_entry, &thread,
                          small_stack ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
  return handle != nullptr;
}

// Windows has no request to read a file ahead without reading it: the
// batch reads no file ahead there.
bool fetch_ahead(const char* /*path*/, std::uint64_t /*bytes*/) noexcept {
  return true;
}
bool fetch_ahead(const wchar_t* /*path*/, std::uint64_t /*bytes*/) noexcept {
  return true;
}
bool fetches_ahead() noexcept {
  return false;
}

std::size_t descriptors_allowed() noexcept {
  return static_cast<std::size_t>(-1);
}
bool out_of_descriptors(int /*cause*/) noexcept {
  return false;
}
void pause_ms(unsigned milliseconds) noexcept {
  ::Sleep(milliseconds);
}

void join_thread(Thread& thread) noexcept {
  HANDLE handle = handle_of(thread);
  ::WaitForSingleObject(handle, INFINITE);
  ::CloseHandle(handle);
}

}  // namespace filecode::library
