#pragma once

#include <cstdint>
#include <utility>

#include "api/handle_registry.h"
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
template <typename T, std::size_t kCapacity, typename Handle, typename Operation>
int WithHandle(HandleRegistry<T, kCapacity>& registry, Handle* handle, Operation&& operation) noexcept {
  auto lease = registry.Acquire(TokenOf(handle));
  if (!lease) return kNullContext;
  return Guarded([&] { return std::forward<Operation>(operation)(*lease); });
}

// True when every pointer is non-null.
template <typename... Pointers>
bool AllPresent(const Pointers*... pointers) {
  return ((pointers != nullptr) && ...);
}

}  // namespace vantor::api
