// The home-directory tree functions beside the tools a user would otherwise
// reach for, on identical generated trees (see tree_fixture.hpp): each
// round builds a fresh tree outside the timing and times only the work on
// it. Prints the ratios after the usual table.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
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

// Times work on a fresh tree each round; a copy's destination (when
// given) is cleared beforehand, outside the timing, on the same file
// system as the source.
template <typename Work>
void time_rounds(benchmark::State &state, const std::string &name, const std::string &copy,
                 const char *failure, Work work) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string root = fresh_tree(name);
        if (!copy.empty()) {
            std::filesystem::remove_all(copy);
            sync();
        }
        state.ResumeTiming();
        if (!work(root)) {
            state.SkipWithError(failure);
            break;
        }
    }
}

void BM_RemoveTree(benchmark::State &state) {
    time_rounds(state, "remove_tree", "", "remove_tree failed",
                [](const std::string &root) { return remove_tree(root.c_str(), true) == 0; });
}

void BM_RmRf(benchmark::State &state) {
    time_rounds(state, "rm", "", "rm -rf failed", [](const std::string &root) {
        return tarvik::bench::run_tool({"/bin/rm", "-rf", root}) == 0;
    });
}

void BM_CopyTree(benchmark::State &state) {
    const std::string copy = *g_dir / "copy_tree.copy";
    time_rounds(state, "copy_tree", copy, "copy_tree failed", [&copy](const std::string &root) {
        return copy_tree(root.c_str(), copy.c_str(), true, false, static_cast<uid_t>(-1), getuid(),
                         static_cast<gid_t>(-1), getgid()) == 0;
    });
}

void BM_CpA(benchmark::State &state) {
    const std::string copy = *g_dir / "cp.copy";
    time_rounds(state, "cp", copy, "cp -a failed", [&copy](const std::string &root) {
        return tarvik::bench::run_tool({"/bin/cp", "-a", root, copy}) == 0;
    });
}

// One round a repetition, the repetitions of all benchmarks interleaved at
// random (see main) and compared by their medians: a file system shared
// with other work drifts, and the drift must not fall on one side only.
void rounds(benchmark::internal::Benchmark *b) {
    b->Iterations(1)->Repetitions(kRounds)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_RemoveTree)->Apply(rounds);
BENCHMARK(BM_RmRf)->Apply(rounds);
BENCHMARK(BM_CopyTree)->Apply(rounds);
BENCHMARK(BM_CpA)->Apply(rounds);

// Each of our functions against its tool, with the target ratio.
struct Pair {
    const char *ours, *tool, *label;
    double target;
};
const Pair kPairs[] = {
    {"BM_CopyTree", "BM_CpA", "copy_tree / cp -a", 1.2},
    {"BM_RemoveTree", "BM_RmRf", "remove_tree / rm -rf", 1.2},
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
    tarvik::bench::RatioReporter reporter;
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
