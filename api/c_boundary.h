#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "api/handle_registry.h"
#include "api/vantor_audio.h"
#include "engine/vantor_context.h"

// The three beats every exported function follows: find the handle among the live ones (-1006 when it
// is not, and then it is never dereferenced), check what the operation cannot check itself (-1005), and
// run one operation with no exception leaving the library (-1).
namespace vantor::api {

constexpr int kSuccess = static_cast<int>(ErrorCode::Success);
constexpr int kFailure = static_cast<int>(ErrorCode::Failure);
constexpr int kInvalidArgument = static_cast<int>(ErrorCode::InvalidArgument);
constexpr int kNullContext = static_cast<int>(ErrorCode::NullContext);
constexpr int kNotSupported = static_cast<int>(ErrorCode::NotSupported);

// The tags of the two interfaces' registries: no handle of one is ever a handle of the other.
constexpr std::uint64_t kCoreHandleTag = 1;
constexpr std::uint64_t kWrapperHandleTag = 2;
constexpr std::size_t kMaxHandles = VANTOR_MAX_CONTEXTS;

template <typename Handle>
std::uint64_t TokenOf(Handle* handle) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
}

template <typename Handle>
Handle* HandleOf(std::uint64_t token) {
  return reinterpret_cast<Handle*>(static_cast<std::uintptr_t>(token));
}

// Audio thread: no allocation, no lock, no wait.
template <typename Call>
int Guarded(Call&& call) noexcept {
  try {
    return std::forward<Call>(call)();
  } catch (...) {
    return kFailure;
  }
}

// Audio thread: no allocation, no lock, no wait (beyond what the operation itself does).
template <typename Registry, typename Handle, typename Operation>
int WithHandle(Registry& registry, Handle* handle, Operation&& operation) noexcept {
  auto lease = registry.Acquire(TokenOf(handle));
  if (!lease) return kNullContext;
  return Guarded([&] { return std::forward<Operation>(operation)(*lease); });
}

// Removes a handle and deletes its object: 0; -1006 for a handle that is not live; -1 when the calling
// thread is inside a call on that handle (a host function called back by the engine), which would
// otherwise wait for itself. Control thread.
template <typename Registry, typename Handle, typename Release>
int DestroyHandle(Registry& registry, Handle* handle, Release&& release) noexcept {
  return Guarded([&] {
    const auto removal = registry.Unregister(TokenOf(handle));
    if (removal.insideOwnCall) return kFailure;
    if (removal.object == nullptr) return kNullContext;
    return std::forward<Release>(release)(removal.object);
  });
}

// A truth value as the host handed it, one byte read as a byte: any non-zero byte is true.
inline bool IsTrue(VantorBool value) { return value != 0; }

// True when every pointer is non-null.
template <typename... Pointers>
bool AllPresent(const Pointers*... pointers) {
  return ((pointers != nullptr) && ...);
}

}  // namespace vantor::api
