// get_date on texts an administrator types, beside a plain strptime of the
// ISO form (the least a date parser can do). Prints nanoseconds per parse
// and the ratios after the usual table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include "ratio_reporter.hpp"
#include "tarvik/common.h"
#include "tarvik/util.h"

extern "C" {
const char *Prog = "bench_date";
FILE *tarvik_logfd = stderr;
}

namespace {

const char *const kCorpus[] = {
    "2024-06-17",
    "6/17/2024",
    "17 june 2024",
    "june 17, 2024",
    "19920617",
    "next thursday",
    "3 weeks ago",
    "tomorrow",
    "10:30 +0200",
    "Jun 17 10:00 1992",
    "1530",
    "last year",
    "2024-06-17 10:30:45 utc",
};
constexpr size_t kCorpusSize = sizeof kCorpus / sizeof kCorpus[0];
const time_t kNow = 1718201716;

void BM_GetDateIso(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(get_date("2024-06-17", &kNow));
}

void BM_GetDateCorpus(benchmark::State &state) {
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_date(kCorpus[i], &kNow));
        i = i + 1 == kCorpusSize ? 0 : i + 1;
    }
}

void BM_StrptimeIso(benchmark::State &state) {
    for (auto _ : state) {
        struct tm t = {};
        benchmark::DoNotOptimize(strptime("2024-06-17", "%Y-%m-%d", &t));
        benchmark::DoNotOptimize(t);
    }
}

// strptime gives fields only; with mktime it gives an instant, as get_date does.
void BM_StrptimeMktimeIso(benchmark::State &state) {
    for (auto _ : state) {
        struct tm t = {};
        strptime("2024-06-17", "%Y-%m-%d", &t);
        t.tm_isdst = -1;
        benchmark::DoNotOptimize(mktime(&t));
    }
}

BENCHMARK(BM_GetDateIso);
BENCHMARK(BM_GetDateCorpus);
BENCHMARK(BM_StrptimeIso);
BENCHMARK(BM_StrptimeMktimeIso);

}  // namespace

int main(int argc, char **argv) {
    // The zone database is read once here, not inside the first round.
    setenv("TZ", "America/New_York", 0);
    tzset();
    benchmark::Initialize(&argc, argv);
    tarvik::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::map<std::string, double> ns;
    for (const auto &[name, seconds] : reporter.seconds) ns[name] = seconds * 1e9;
    auto has = [&](const char *name) { return ns.count(name) != 0; };
    std::printf("\nnanoseconds per parse (target: under 2000 for get_date):\n");
    for (const auto &[name, value] : ns) std::printf("  %-24s %8.0f\n", name.c_str(), value);
    if (has("BM_StrptimeIso")) {
        std::printf("ratios to a plain strptime of the ISO form:\n");
        for (const char *name : {"BM_GetDateIso", "BM_GetDateCorpus", "BM_StrptimeMktimeIso"}) {
            if (has(name))
                std::printf("  %-24s %8.1f\n", name, ns.at(name) / ns.at("BM_StrptimeIso"));
        }
    }
    return 0;
}
