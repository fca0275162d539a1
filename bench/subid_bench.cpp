// Times the subordinate-ID programs on generated files of 65,536 and
// 1,000,000 records beside what a user would otherwise run: awk doing the
// same lookup for the queries and the reusing grant, and the physical floor
// of a write-back (copying the file twice with two syncs and a rename) for
// the grant of a new range and the release. Also reports each program's
// peak memory against the file size. Prints ratios; asserts nothing.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/run_quiet.hpp"
#include "tarvik/paths.h"

namespace {

using tarvik::bench::median_of;
using tarvik::bench::run;
using tarvik::bench::Sample;

const std::string kBinDir = TARVIK_BENCH_BIN_DIR;
const std::string kSubuid = TARVIK_PATH_SUBUID;
// 1000 IDs a record keep a million records within the 32-bit ID space.
constexpr uint64_t kFirst = 100000, kCount = 1000;

std::string owner(uint64_t i) {
    return "user" + std::to_string(i);
}

void generate(uint64_t records) {
    FILE *out = std::fopen(kSubuid.c_str(), "w");
    if (out == nullptr) {
        std::perror(kSubuid.c_str());
        std::exit(1);
    }
    for (uint64_t i = 0; i < records; ++i)
        std::fprintf(out, "%s:%lu:%lu\n", owner(i).c_str(), kFirst + i * kCount, kCount);
    // On disk before anything is timed: the kernel writing it out meanwhile
    // would slow whichever run came next.
    std::fflush(out);
    fsync(fileno(out));
    std::fclose(out);
    // subid-owners resolves the owner it finds to an account.
    FILE *passwd = std::fopen(TARVIK_PATH_PASSWD, "w");
    std::fprintf(passwd, "%s:x:5000:5000::/:/bin/sh\n", owner(records - 1).c_str());
    std::fclose(passwd);
}

// The write-back floor: the backup copy and the new file, each synced, then
// the rename.
void copy_synced(const std::string &from, const std::string &to) {
    int in = open(from.c_str(), O_RDONLY),
        out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buffer(1 << 16);
    ssize_t n;
    while ((n = read(in, buffer.data(), buffer.size())) > 0)
        if (write(out, buffer.data(), n) != n) std::exit(1);
    fsync(out);
    close(out);
    close(in);
}

double write_back_floor() {
    auto begin = std::chrono::steady_clock::now();
    copy_synced(kSubuid, kSubuid + "-");
    copy_synced(kSubuid, kSubuid + "+");
    std::rename((kSubuid + "+").c_str(), kSubuid.c_str());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// A program's runs and its reference's, taken in turns so that a machine
// busy with other work slows both alike; prepare() runs untimed before
// each run.
struct Pair {
    Sample ours;
    double theirs;
};

Pair measure(int repeats, const std::function<void()> &prepare, const std::function<Sample()> &ours,
             const std::function<double()> &theirs) {
    std::vector<double> our_times, their_times;
    long peak = 0;
    for (int i = 0; i < repeats; ++i) {
        prepare();
        Sample s = ours();
        our_times.push_back(s.seconds);
        peak = std::max(peak, s.peak_kib);
        prepare();
        their_times.push_back(theirs());
    }
    return {{median_of(our_times), peak}, median_of(their_times)};
}

void report(uint64_t records, const char *what, const Pair &pair, const char *reference,
            double target, double file_mib) {
    const Sample &ours = pair.ours;
    std::printf(
        "%9lu  %-16s %9.1f ms  %-6s %9.1f ms  ratio %5.2f (target <= %.2f)  "
        "peak %6.1f MiB = %4.2f x file\n",
        records, what, ours.seconds * 1e3, reference, pair.theirs * 1e3, ours.seconds / pair.theirs,
        target, ours.peak_kib / 1024.0, ours.peak_kib / 1024.0 / file_mib);
    std::fflush(stdout);
}

void bench(uint64_t records, int repeats) {
    generate(records);
    const double file_mib = std::filesystem::file_size(kSubuid) / 1048576.0;
    const uint64_t last = records - 1;
    const std::string target = owner(last);
    const std::string id = std::to_string(kFirst + last * kCount + 5);
    auto nothing = [] {};
    auto fresh = [&] { generate(records); };
    auto program = [](std::vector<std::string> argv) {
        argv[0] = kBinDir + "/" + argv[0];
        return [argv] { return run(argv); };
    };
    auto awk = [](const std::string &script) {
        return [script] { return run({"awk", "-F:", script, kSubuid}).seconds; };
    };
    auto floor = [] { return write_back_floor(); };
    constexpr double kQueryTarget = 1.25, kWriteTarget = 2.0;

    const std::string list_awk = "$1==\"" + target + "\" {print n++\": \"$1\" \"$2\" \"$3}";
    report(records, "subid-list",
           measure(repeats, nothing, program({"subid-list", target}), awk(list_awk)), "awk",
           kQueryTarget, file_mib);
    const std::string owners_awk = "$2<=" + id + " && " + id + "<$2+$3 {print $1}";
    report(records, "subid-owners",
           measure(repeats, nothing, program({"subid-owners", id}), awk(owners_awk)), "awk",
           kQueryTarget, file_mib);
    const std::string reuse_awk =
        "$1==\"" + target + "\" && $3>=1000 {print \"Subuid range \"$2\":\"$3; exit}";
    report(records, "subid-grant",
           measure(repeats, nothing, program({"subid-grant", target, "1000"}), awk(reuse_awk)),
           "awk", kQueryTarget, file_mib);
    report(records, "subid-grant -n",
           measure(repeats, fresh, program({"subid-grant", "-n", target, "1000"}), floor), "floor",
           kWriteTarget, file_mib);
    const std::string start = std::to_string(kFirst + last * kCount + 10);
    report(records, "subid-release",
           measure(repeats, fresh, program({"subid-release", target, start, "10"}), floor), "floor",
           kWriteTarget, file_mib);
}

}  // namespace

int main() {
    if (std::string(TARVIK_ROOT).empty()) {
        std::fprintf(stderr,
                     "bench_subid writes the subuid file: build it with -DTARVIK_ROOT set to a "
                     "sandbox directory\n");
        return 1;
    }
    std::filesystem::create_directories(std::string(TARVIK_ROOT) + "/system/etc");
    // The local files, without the missing-switch-file message.
    FILE *conf = std::fopen(TARVIK_PATH_NSSWITCH, "w");
    std::fputs("subid: files\n", conf);
    std::fclose(conf);
    std::printf(
        "peak memory target: <= 3.5 x file size; medians of several runs, each in turn with "
        "its reference\n");
    bench(65536, 7);
    bench(1000000, 5);
    return 0;
}
