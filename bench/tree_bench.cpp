// The home-directory tree functions beside the tools a user would otherwise
// reach for, on identical generated trees (see tree_fixture.hpp): each
// round builds a fresh tree outside the timing and times only the work on
// it. Prints the ratios after the usual table.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tarvik/common.h"
#include "tarvik/util.h"
#include "tree_fixture.hpp"

extern "C" {
const char *Prog = "bench_tree";
FILE *tarvik_logfd = stderr;
}

namespace {

using tarvik::bench::BenchDir;
using tarvik::bench::TreeShape;

BenchDir *g_dir = nullptr;
const TreeShape g_shape;
constexpr int kRounds = 5;

// A fresh tree at name, its data written out first, so that no side pays
// for the other's writeback. Call with the timing paused.
std::string fresh_tree(const std::string &name) {
    const std::string root = *g_dir / name;
    std::filesystem::remove_all(root);
    tarvik::bench::build_tree(root, g_shape);
    sync();
    return root;
}

void BM_RemoveTree(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string root = fresh_tree("remove_tree");
        state.ResumeTiming();
        if (remove_tree(root.c_str(), true) != 0) {
            state.SkipWithError("remove_tree failed");
            break;
        }
    }
}

void BM_RmRf(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string root = fresh_tree("rm");
        state.ResumeTiming();
        if (tarvik::bench::run_tool({"/bin/rm", "-rf", root}) != 0) {
            state.SkipWithError("rm -rf failed");
            break;
        }
    }
}

// The copy goes to a destination that does not exist yet, on the same file
// system as the source; its removal is outside the timing.
void BM_CopyTree(benchmark::State &state) {
    const std::string copy = *g_dir / "copy_tree.copy";
    for (auto _ : state) {
        state.PauseTiming();
        const std::string root = fresh_tree("copy_tree");
        std::filesystem::remove_all(copy);
        sync();
        state.ResumeTiming();
        if (copy_tree(root.c_str(), copy.c_str(), true, false, static_cast<uid_t>(-1), getuid(),
                      static_cast<gid_t>(-1), getgid()) != 0) {
            state.SkipWithError("copy_tree failed");
            break;
        }
    }
}

void BM_CpA(benchmark::State &state) {
    const std::string copy = *g_dir / "cp.copy";
    for (auto _ : state) {
        state.PauseTiming();
        const std::string root = fresh_tree("cp");
        std::filesystem::remove_all(copy);
        sync();
        state.ResumeTiming();
        if (tarvik::bench::run_tool({"/bin/cp", "-a", root, copy}) != 0) {
            state.SkipWithError("cp -a failed");
            break;
        }
    }
}

// One round a repetition, the repetitions of all benchmarks interleaved at
// random (see main) and compared by their medians: a file system shared
// with other work drifts, and the drift must not fall on one side only.
BENCHMARK(BM_RemoveTree)
    ->Iterations(1)
    ->Repetitions(kRounds)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RmRf)->Iterations(1)->Repetitions(kRounds)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_CopyTree)
    ->Iterations(1)
    ->Repetitions(kRounds)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpA)->Iterations(1)->Repetitions(kRounds)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// Each of our functions against its tool, with the target ratio.
struct Pair {
    const char *ours, *tool, *label;
    double target;
};
const Pair kPairs[] = {
    {"BM_CopyTree", "BM_CpA", "copy_tree / cp -a", 1.2},
    {"BM_RemoveTree", "BM_RmRf", "remove_tree / rm -rf", 1.2},
};

// Collects each benchmark's median seconds per round for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                seconds[run.run_name.function_name] =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void print_tree(const std::string &root) {
    const auto stats = tarvik::bench::build_tree(root, g_shape);
    std::printf(
        "tree: %d files (%.1f MiB), %d directories, %d symbolic links, %d hard links, "
        "%d fifos, %d ACLs, %d user.* attributes\n",
        stats.files, stats.bytes / 1048576.0, stats.directories, stats.symlinks, stats.hard_links,
        stats.fifos, stats.acls, stats.xattrs);
    std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char **argv) {
    // Given first, so that the command line can still turn it off.
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    BenchDir dir;
    g_dir = &dir;
    print_tree(dir / "sample");
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nratios of the medians (ours / tool; target in brackets):\n");
    for (const Pair &pair : kPairs) {
        auto ours = reporter.seconds.find(pair.ours);
        auto tool = reporter.seconds.find(pair.tool);
        if (ours == reporter.seconds.end() || tool == reporter.seconds.end()) continue;
        std::printf("  %-24s %6.2f  (<= %.1f)\n", pair.label, ours->second / tool->second,
                    pair.target);
    }
    return 0;
}
