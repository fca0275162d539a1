// Times subid-check on a generated file of 1,000,000 records beside
// `sort -t: -k2,2n` on the same file, the tool a user would reach for to
// look for overlaps by eye. The records are in ascending order (as the grant
// tool writes them) and then shuffled. Every owner is an account (Android's
// application names) and no range overlaps, so the check runs every test
// and prints nothing. Prints the ratios; asserts nothing.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/run_quiet.hpp"

namespace {

const std::string kBinDir = TARVIK_BENCH_BIN_DIR;
constexpr uint64_t kRecords = 1000000, kFirst = 100000, kCount = 1000;
constexpr int kRepeats = 5;

// Application user M of Android user N, for N from 1: every name is an
// account the lookups know without reading a file.
std::string owner(uint64_t i) {
    return "u" + std::to_string(i / 10000 + 1) + "_a" + std::to_string(i % 10000);
}

void generate(const std::string &path, bool shuffled) {
    std::vector<uint64_t> order(kRecords);
    for (uint64_t i = 0; i < kRecords; ++i) order[i] = i;
    if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
    FILE *out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    for (uint64_t i : order)
        std::fprintf(out, "%s:%lu:%lu\n", owner(i).c_str(), kFirst + i * kCount, kCount);
    std::fclose(out);
}

// Seconds that argv takes, its output discarded; the median of kRepeats.
double timed(const std::vector<std::string> &argv) {
    std::vector<double> samples;
    for (int i = 0; i < kRepeats; ++i) samples.push_back(tarvik::bench::run(argv).seconds);
    return tarvik::bench::median_of(samples);
}

}  // namespace

int main() {
    char dir_template[] = "/tmp/tarvik-check-bench.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string path = std::string(dir_template) + "/subuid";
    // The same collation for every run, whatever the caller's locale.
    setenv("LC_ALL", "C", 1);
    for (bool shuffled : {false, true}) {
        generate(path, shuffled);
        double ours = timed({kBinDir + "/subid-check", path});
        double sort = timed({"sort", "-t:", "-k2,2n", path});
        std::printf("%9lu records, %-9s subid-check %8.1f ms  sort %8.1f ms  ratio %5.2f\n",
                    static_cast<unsigned long>(kRecords), shuffled ? "shuffled" : "ascending",
                    ours * 1e3, sort * 1e3, ours / sort);
    }
    unlink(path.c_str());
    rmdir(dir_template);
    return 0;
}
