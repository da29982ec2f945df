#include "support/heap_call_counter.h"

#include <pthread.h>

#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <windows.h>

#include <cstdint>
#include <cstring>
#endif

namespace {

struct ThreadCounts {
  bool counting = false;
  std::size_t allocations = 0;
  std::size_t locks = 0;
};

// The calling thread's counts, for the counter object itself (never called from inside a hook).
ThreadCounts& OwnCounts() {
  static thread_local ThreadCounts counts;
  return counts;
}

}  // namespace

#if !defined(_WIN32)
// The test binaries are linked with --wrap for malloc, calloc, realloc and pthread_mutex_lock, so every
// such call made by the engine's code and the tests lands here first; operator new is replaced to go
// through malloc as well, which covers the standard containers.
namespace {

ThreadCounts* HookCounts() { return &OwnCounts(); }

void RegisterThread() {}

void* AllocateAligned(std::size_t size, std::size_t alignment) {
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}
void FreeAligned(void* block) { std::free(block); }

}  // namespace

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
int __real_pthread_mutex_lock(pthread_mutex_t* mutex);

void* __wrap_malloc(std::size_t size) {
  if (HookCounts()->counting) ++HookCounts()->allocations;
  return __real_malloc(size);
}
void* __wrap_calloc(std::size_t count, std::size_t size) {
  if (HookCounts()->counting) ++HookCounts()->allocations;
  return __real_calloc(count, size);
}
void* __wrap_realloc(void* block, std::size_t size) {
  if (HookCounts()->counting) ++HookCounts()->allocations;
  return __real_realloc(block, size);
}
int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (HookCounts()->counting) ++HookCounts()->locks;
  return __real_pthread_mutex_lock(mutex);
}
}  // extern "C"

#else
// MinGW has no usable --wrap: its thread-locals are emulated by a runtime that calls malloc and takes a
// mutex on a thread's first access, so a wrapped malloc or lock that reads a thread-local re-enters
// itself. Instead, when the program starts, the program's import slots for the C runtime's malloc,
// calloc and realloc are pointed at counting versions, and the statically linked pthread_mutex_lock
// (behind std::mutex) is made to jump to a counting one. The hooks reach the thread's counts through a
// native TLS slot, which neither allocates nor locks.
namespace {

using MallocFunction = void* (*)(std::size_t);
using CallocFunction = void* (*)(std::size_t, std::size_t);
using ReallocFunction = void* (*)(void*, std::size_t);

DWORD gSlotPlusOne = 0;  // zero until the hooks are installed
MallocFunction gMalloc = nullptr;
CallocFunction gCalloc = nullptr;
ReallocFunction gRealloc = nullptr;

ThreadCounts* HookCounts() {
  if (gSlotPlusOne == 0) return nullptr;
  return static_cast<ThreadCounts*>(TlsGetValue(gSlotPlusOne - 1));
}

void RegisterThread() {
  if (gSlotPlusOne != 0) TlsSetValue(gSlotPlusOne - 1, &OwnCounts());
}

void CountAllocationHook() {
  if (ThreadCounts* counts = HookCounts(); counts != nullptr && counts->counting) ++counts->allocations;
}

void* CountingMalloc(std::size_t size) {
  CountAllocationHook();
  return gMalloc(size);
}
void* CountingCalloc(std::size_t count, std::size_t size) {
  CountAllocationHook();
  return gCalloc(count, size);
}
void* CountingRealloc(void* block, std::size_t size) {
  CountAllocationHook();
  return gRealloc(block, size);
}

int CountingMutexLock(pthread_mutex_t* mutex) {
  if (ThreadCounts* counts = HookCounts(); counts != nullptr && counts->counting) ++counts->locks;
  // winpthreads waits without a deadline when given none: the very lock pthread_mutex_lock takes.
  return pthread_mutex_timedlock(mutex, nullptr);
}

void WriteCode(void* target, const void* bytes, std::size_t size) {
  DWORD previous = 0;
  if (!VirtualProtect(target, size, PAGE_EXECUTE_READWRITE, &previous)) std::abort();
  std::memcpy(target, bytes, size);
  VirtualProtect(target, size, previous, &previous);
  FlushInstructionCache(GetCurrentProcess(), target, size);
}

bool IsCRuntime(const char* dll) {
  return _stricmp(dll, "msvcrt.dll") == 0 || _stricmp(dll, "ucrtbase.dll") == 0 ||
         _stricmp(dll, "api-ms-win-crt-heap-l1-1-0.dll") == 0;
}

// Swaps one import slot of the program for the replacement, keeping the original in *original.
template <typename Function>
void Redirect(IMAGE_THUNK_DATA* slot, Function replacement, Function* original) {
  *original = reinterpret_cast<Function>(slot->u1.Function);
  const auto address = reinterpret_cast<ULONG_PTR>(replacement);
  WriteCode(&slot->u1.Function, &address, sizeof address);
}

void RedirectAllocatorImports() {
  auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const auto& imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  auto* library = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
  for (; library->Name != 0; ++library) {
    if (!IsCRuntime(reinterpret_cast<const char*>(base + library->Name))) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const char* name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name;
      if (std::strcmp(name, "malloc") == 0) Redirect(slots, &CountingMalloc, &gMalloc);
      if (std::strcmp(name, "calloc") == 0) Redirect(slots, &CountingCalloc, &gCalloc);
      if (std::strcmp(name, "realloc") == 0) Redirect(slots, &CountingRealloc, &gRealloc);
    }
  }
}

// Overwrites the entry of the statically linked pthread_mutex_lock with an absolute jump to the
// counting lock; nothing ever returns into the overwritten bytes.
void RedirectMutexLock() {
  auto* entry = reinterpret_cast<unsigned char*>(&pthread_mutex_lock);
  if (entry[0] == 0xFF && entry[1] == 0x25) {
    // An import thunk: winpthreads came as a DLL, so the test binary was not linked statically.
    std::abort();
  }
  unsigned char jump[14] = {0xFF, 0x25, 0, 0, 0, 0};  // jmp [rip + 0], the target in the next 8 bytes
  const auto target = reinterpret_cast<std::uintptr_t>(&CountingMutexLock);
  std::memcpy(jump + 6, &target, sizeof target);
  WriteCode(entry, jump, sizeof jump);
}

// Runs while the program is still single-threaded: nothing executes the patched code meanwhile.
const bool gHooksInstalled = [] {
  const DWORD slot = TlsAlloc();
  if (slot == TLS_OUT_OF_INDEXES) std::abort();
  gSlotPlusOne = slot + 1;
  RedirectAllocatorImports();
  RedirectMutexLock();
  return true;
}();

void* AllocateAligned(std::size_t size, std::size_t alignment) { return _aligned_malloc(size, alignment); }
void FreeAligned(void* block) { _aligned_free(block); }

}  // namespace
#endif

namespace {

void* AllocateOrThrow(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// The aligned heap calls do not pass through malloc's hook: counted here.
void* AllocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
  if (ThreadCounts& counts = OwnCounts(); counts.counting) ++counts.allocations;
  void* block = AllocateAligned(size == 0 ? 1 : size, static_cast<std::size_t>(alignment));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return AllocateAlignedOrThrow(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return AllocateAlignedOrThrow(size, alignment); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete[](void* block, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { FreeAligned(block); }

namespace vantor::testing {

HeapCallCounter::HeapCallCounter()
    : allocationsAtStart_(OwnCounts().allocations), locksAtStart_(OwnCounts().locks), wasCounting_(OwnCounts().counting) {
  RegisterThread();
  OwnCounts().counting = true;
}

HeapCallCounter::~HeapCallCounter() { OwnCounts().counting = wasCounting_; }

std::size_t HeapCallCounter::Allocations() const { return OwnCounts().allocations - allocationsAtStart_; }

std::size_t HeapCallCounter::LockAcquisitions() const { return OwnCounts().locks - locksAtStart_; }

}  // namespace vantor::testing
