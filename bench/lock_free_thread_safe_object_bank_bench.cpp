#include <benchmark/benchmark.h>

#include <memory>

#include "engine/lock_free_thread_safe_object_bank.h"

// The audio thread's lookups of one block: every live source's processor taken from the bank, as the
// source submissions do. budget_fraction is the share of a 256-frame block at 48 kHz that the lookups of
// one block take; the bound is a small fraction of 1.
namespace {

constexpr double kBlockSeconds = 256.0 / 48000.0;

struct Processor {
  explicit Processor(int id) : id(id) {}
  int id;
};

using Bank = vantor::LockFreeThreadSafeObjectBank<Processor>;

void BM_LookUpEverySourceOfABlock(benchmark::State& state) {
  const auto sources = static_cast<int>(state.range(0));
  auto bank = std::make_shared<Bank>(1000);
  for (int i = 0; i < sources; ++i) bank->CreateObjectProcessor(i);
  for (auto _ : state) {
    int sum = 0;
    for (int id = 0; id < sources; ++id) sum += Bank::Get(bank, id)->id;
    benchmark::DoNotOptimize(sum);
  }
  state.counters["budget_fraction"] =
      benchmark::Counter(kBlockSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["lookups_per_second"] =
      benchmark::Counter(static_cast<double>(sources), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LookUpEverySourceOfABlock)->Arg(1)->Arg(64)->Arg(1000);

}  // namespace
