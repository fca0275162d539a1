#pragma once
// The console table of Google Benchmark, keeping each benchmark's time for
// the ratios a benchmark prints after it.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tarvik::bench {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Seconds per iteration by function and arguments ("BM_Load/65536");
    // with repetitions, the median's, since one slow round on a shared
    // machine moves it less than it moves a mean.
    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // A median comes after the rounds it is taken from, and replaces them.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            seconds[name] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace tarvik::bench
