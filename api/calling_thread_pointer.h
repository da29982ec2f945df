#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace vantor {

// One pointer per thread and per Tag that a host's audio thread may read and write from its very first
// call into the library without touching the heap or taking a lock. MinGW emulates thread_local with
// storage allocated on a thread's first access, so Windows keeps the pointer in a native TLS index taken
// when the library loads; elsewhere the initial-exec model places it in the static TLS block, so a
// library loaded at run time never has it allocated lazily either.
template <typename Tag>
class CallingThreadPointer {
 public:
#if defined(_WIN32)
  static void* Get() { return index_.value == TLS_OUT_OF_INDEXES ? nullptr : TlsGetValue(index_.value); }
  static void Set(void* value) {
    if (index_.value != TLS_OUT_OF_INDEXES) TlsSetValue(index_.value, value);
  }

 private:
  // Given back when the library unloads, so a host that loads and unloads it again and again never runs
  // the process out of TLS indexes.
  struct TlsIndex {
    TlsIndex() : value(TlsAlloc()) {}
    ~TlsIndex() {
      if (value != TLS_OUT_OF_INDEXES) TlsFree(value);
    }
    const DWORD value;
  };
  static inline const TlsIndex index_;
#else
  static void* Get() { return value_; }
  static void Set(void* value) { value_ = value; }

 private:
  static inline thread_local void* value_ __attribute__((tls_model("initial-exec"))) = nullptr;
#endif
};

}  // namespace vantor
