// subid-check on generated files, three ways:
// - time on 1,000,000 records beside `sort -t: -k2,2n` on the same file,
//   the tool a user would reach for to look for overlaps by eye. The
//   records are in ascending order (as the grant tool writes them) and then
//   shuffled. Every owner is an account (Android's application names) and
//   no range overlaps, so the check runs every test and prints nothing;
// - peak memory against the file's size, for that clean file and for
//   broken ones that make a finding of every line, as text and as JSON;
// - time on 262,144 owners whose names collide in the owner table's hash,
//   beside as many plain names.
// Prints the figures and ratios; asserts nothing.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/colliding_names.hpp"
#include "bench/run_quiet.hpp"

namespace {

using tarvik::bench::median_of;
using tarvik::bench::run;

const std::string kBinDir = TARVIK_BENCH_BIN_DIR;
const std::string kCheck = kBinDir + "/subid-check";
constexpr uint64_t kRecords = 1000000, kFirst = 100000, kCount = 1000;
constexpr int kRepeats = 5;
constexpr int kFound = 1;  // subid-check's status when it reports something

// Application user M of Android user N, for N from 1: every name is an
// account the lookups know without reading a file.
std::string owner(uint64_t i) {
    return "u" + std::to_string(i / 10000 + 1) + "_a" + std::to_string(i % 10000);
}

// Writes the file from its lines, line(i) for i below `lines`, in the given
// order (file order when empty).
void generate(const std::string &path, uint64_t lines,
              const std::function<std::string(uint64_t)> &line,
              const std::vector<uint64_t> &order = {}) {
    FILE *out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    for (uint64_t i = 0; i < lines; ++i)
        std::fputs(line(order.empty() ? i : order[i]).c_str(), out);
    std::fclose(out);
}

std::string clean_record(uint64_t i) {
    return owner(i) + ":" + std::to_string(kFirst + i * kCount) + ":" + std::to_string(kCount) +
           "\n";
}

// Seconds that argv takes, its output discarded; the median of kRepeats.
double timed(const std::vector<std::string> &argv, int status = 0) {
    std::vector<double> samples;
    for (int i = 0; i < kRepeats; ++i) samples.push_back(run(argv, status).seconds);
    return median_of(samples);
}

void time_against_sort(const std::string &path) {
    std::vector<uint64_t> order(kRecords);
    for (uint64_t i = 0; i < kRecords; ++i) order[i] = i;
    for (bool shuffled : {false, true}) {
        if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
        generate(path, kRecords, clean_record, order);
        double ours = timed({kCheck, path});
        double sort = timed({"sort", "-t:", "-k2,2n", path});
        std::printf("%9lu records, %-9s subid-check %8.1f ms  sort %8.1f ms  ratio %5.2f\n",
                    static_cast<unsigned long>(kRecords), shuffled ? "shuffled" : "ascending",
                    ours * 1e3, sort * 1e3, ours / sort);
    }
}

// Peak memory of the check of a file against the file's size, as text and
// as JSON. The last file written by time_against_sort is the clean one.
void memory_against_size(const std::string &path) {
    struct Broken {
        const char *what;
        uint64_t lines;
        std::function<std::string(uint64_t)> line;
    };
    const Broken files[] = {
        {"clean records", 0, nullptr},
        {"empty lines", 5000000, [](uint64_t) { return std::string("\n"); }},
        // Each record overlaps the one before and names no account.
        {"records all wrong", kRecords,
         [](uint64_t i) {
             return "x" + std::to_string(i) + ":" + std::to_string(kFirst + i * kCount / 2) + ":" +
                    std::to_string(kCount) + "\n";
         }},
    };
    std::printf("\npeak memory against the file (target: a small multiple):\n");
    for (const Broken &file : files) {
        if (file.line) generate(path, file.lines, file.line);
        const double mib = std::filesystem::file_size(path) / 1048576.0;
        const int status = file.line ? kFound : 0;
        std::printf("  %-18s %7.1f MiB", file.what, mib);
        for (bool json : {false, true}) {
            std::vector<std::string> argv = {kCheck, path};
            if (json) argv.insert(argv.begin() + 1, "--json");
            const double peak = run(argv, status).peak_kib / 1024.0;
            std::printf("   %s %7.1f MiB = %5.2f x file", json ? "json" : "text", peak, peak / mib);
        }
        std::printf("\n");
    }
}

// Names that all want the same few slots of the owner table (which has
// 2^20 slots for this many lines) beside plain ones; every owner names no
// account, so both print a line each.
void time_colliding_owners(const std::string &path) {
    constexpr uint64_t kOwners = 262144;
    std::printf("\n%lu owners, generating names that collide...\n",
                static_cast<unsigned long>(kOwners));
    std::fflush(stdout);
    const auto colliding = tarvik::bench::colliding_names(kOwners, 0xfffff, 4096);
    auto record = [](const std::string &name, uint64_t i) {
        return name + ":" + std::to_string(kFirst + i * kCount) + ":" + std::to_string(kCount) +
               "\n";
    };
    generate(path, kOwners, [&](uint64_t i) { return record("p" + std::to_string(i), i); });
    const double plain = timed({kCheck, path}, kFound);
    generate(path, kOwners, [&](uint64_t i) { return record(colliding[i], i); });
    const double collide = timed({kCheck, path}, kFound);
    std::printf("  plain names %8.1f ms  colliding names %8.1f ms  ratio %5.2f\n", plain * 1e3,
                collide * 1e3, collide / plain);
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
    time_against_sort(path);
    memory_against_size(path);
    time_colliding_owners(path);
    unlink(path.c_str());
    rmdir(dir_template);
    return 0;
}
