#pragma once

// The console output as usual, and for a table after the run the fastest repetition of every block case:
// its block_ms and fraction_of_bound, under the integer values of the counters that name the case.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vantor::bench {

class BlockSummaryReporter : public benchmark::ConsoleReporter {
 public:
  using Key = std::vector<int>;
  struct Cell {
    double blockMs;
    double fraction;
  };

  explicit BlockSummaryReporter(std::vector<std::string> keyCounters)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), keyCounters_(std::move(keyCounters)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.counters.count("block_ms") == 0) continue;
      Key key;
      for (const std::string& name : keyCounters_) key.push_back(static_cast<int>(run.counters.at(name).value));
      const Cell cell{run.counters.at("block_ms").value, run.counters.at("fraction_of_bound").value};
      auto [found, inserted] = cells_.emplace(key, cell);
      if (!inserted && cell.blockMs < found->second.blockMs) found->second = cell;
    }
  }

  // Empty when the case did not run.
  const Cell* Find(const Key& key) const {
    const auto found = cells_.find(key);
    return found == cells_.end() ? nullptr : &found->second;
  }
  const std::map<Key, Cell>& Cells() const { return cells_; }

 private:
  std::vector<std::string> keyCounters_;
  std::map<Key, Cell> cells_;
};

}  // namespace vantor::bench
