#pragma once
// Running a program under a benchmark: timed, with its peak memory, its
// output discarded.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarvik::bench {

struct Sample {
    double seconds;
    long peak_kib;
};

// Runs argv with standard output and error discarded; a run that ends
// other than with `status` ends the benchmark, since its time would mean
// nothing.
inline Sample run(const std::vector<std::string> &argv, int status = 0) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    int ended;
    rusage usage{};
    wait4(pid, &ended, 0, &usage);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!WIFEXITED(ended) || WEXITSTATUS(ended) != status) {
        std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), ended);
        std::exit(1);
    }
    return {seconds, usage.ru_maxrss};
}

// The middle of a set of timings: one slow run on a shared machine moves it
// less than it moves a mean.
inline double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace tarvik::bench
