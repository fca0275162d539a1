// Engine throughput beside the physical floor: loading and iterating a file
// against reading it, and a write-back against copying the bytes twice with
// two syncs and a rename. Prints the ratios after the usual table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ratio_reporter.hpp"
#include "tarvik/common.h"
#include "tarvik/commonio.h"

extern "C" {
const char *Prog = "bench_engine";
FILE *tarvik_logfd = stderr;
}

namespace {

// Records are "name:rest"; the engine only needs a name to exist.
struct Record {
    char *line;
};

// The copy owns both the struct and its own duplicate of the text, and rec_free releases the two
// together. A record handed to rec_free must therefore come from here, not from rec_parse.
void *rec_dup(const void *r) {
    auto *copy = static_cast<Record *>(std::malloc(sizeof(Record)));
    if (copy != nullptr) copy->line = strdup(static_cast<const Record *>(r)->line);
    return copy;
}
void rec_free(void *r) {
    std::free(static_cast<Record *>(r)->line);
    std::free(r);
}
const char *rec_name(const void *r) {
    return static_cast<const Record *>(r)->line;
}
// The result is one static Record whose line points into the caller's buffer, so nothing is
// allocated. The next call overwrites it, and it is good only while that buffer is; rec_dup makes
// a lasting copy. A line without a colon gives null.
void *rec_parse(const char *line) {
    static Record parsed;
    if (std::strchr(line, ':') == nullptr) return nullptr;
    parsed.line = const_cast<char *>(line);
    return &parsed;
}
int rec_put(const void *r, FILE *fp) {
    return fprintf(fp, "%s\n", static_cast<const Record *>(r)->line) < 0 ? -1 : 0;
}
// The entries are positional, so their order must follow the members of commonio_ops. Reading and
// writing lines goes straight to stdio's fgets and fputs.
const commonio_ops rec_ops = {rec_dup, rec_free, rec_name, rec_parse, rec_put,
                              fgets,   fputs,    nullptr,  nullptr};

std::string g_dir;

std::string data_file(int64_t lines) {
    std::string path = g_dir + "/db." + std::to_string(lines);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return path;
    FILE *fp = fopen(path.c_str(), "w");
    for (int64_t i = 0; i < lines; ++i) {
        fprintf(fp, "user%ld:%ld:65536\n", static_cast<long>(i), 100000 + i * 65536);
    }
    fclose(fp);
    return path;
}

commonio_db make_db(const std::string &path) {
    commonio_db db = {};
    db.ops = &rec_ops;
    db.default_mode = 0644;
    commonio_setname(&db, path.c_str());
    return db;
}

void BM_Load(benchmark::State &state) {
    std::string path = data_file(state.range(0));
    for (auto _ : state) {
        // A new db each round, so every round loads from nothing; generating the file stays
        // outside the loop and the timing.
        commonio_db db = make_db(path);
        commonio_open(&db, O_RDONLY);
        size_t n = 0;
        while (commonio_next(&db) != nullptr) ++n;
        benchmark::DoNotOptimize(n);
        commonio_close(&db);
    }
}

void BM_FloorRead(benchmark::State &state) {
    std::string path = data_file(state.range(0));
    static char block[1 << 16];
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        while (read(fd, block, sizeof block) > 0) {
        }
        close(fd);
    }
}

void BM_WriteBack(benchmark::State &state) {
    std::string path = data_file(state.range(0));
    commonio_db db = make_db(path);
    // This points at a string literal, so it must not reach rec_free itself.
    Record extra{const_cast<char *>("extra:0:1")};
    for (auto _ : state) {
        // The lock is held from before the open until after the close, so the read and the
        // write-back fall under the same lock.
        commonio_lock(&db);
        commonio_open(&db, O_RDWR);
        commonio_append(&db, &extra);
        commonio_close(&db);
        commonio_unlock(&db);
        // The rename puts the backup, named with a trailing "-", over the grown file. Without it
        // each round would start one record longer than the last.
        state.PauseTiming();
        // Keep the file the same size for every round.
        rename((path + "-").c_str(), path.c_str());
        state.ResumeTiming();
    }
}

void copy_synced(const std::string &from, const std::string &to) {
    static char block[1 << 16];
    int in = open(from.c_str(), O_RDONLY);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t n;
    while ((n = read(in, block, sizeof block)) > 0) {
        // A short write ends the run, since the time of a partial copy is no floor.
        if (write(out, block, n) != n) std::abort();
    }
    fsync(out);
    close(out);
    close(in);
}

// The first copy stands for the backup and the second for the new file. The rename lands on a
// ".floor" name, so the shared source file stays as BM_WriteBack needs it.
void BM_FloorCopyTwice(benchmark::State &state) {
    std::string path = data_file(state.range(0));
    for (auto _ : state) {
        copy_synced(path, path + ".floor-");
        copy_synced(path, path + ".floor+");
        rename((path + ".floor+").c_str(), (path + ".floor").c_str());
    }
}

// main looks results up by name and argument, as in "BM_Load/65536", so the sizes here must match
// the strings there.
BENCHMARK(BM_Load)->Arg(65536)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorRead)->Arg(65536)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBack)->Arg(65536)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorCopyTwice)->Arg(65536)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    char pattern[] = "/tmp/tarvik-bench.XXXXXX";
    const char *dir = std::getenv("TARVIK_BENCH_DIR");
    // g_dir must be set before the benchmarks run, because data_file builds its paths from it.
    g_dir = dir != nullptr ? dir : mkdtemp(pattern);
    benchmark::Initialize(&argc, argv);
    tarvik::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nratios (engine / physical floor):\n");
    for (const char *lines : {"65536", "1000000"}) {
        // Prints nothing when either side is absent, as when a command-line filter left it out. 30
        // ms against a floor of 10 ms prints 3.00.
        auto ratio = [&](const char *ours, const char *floor) {
            auto a = reporter.seconds.find(std::string(ours) + "/" + lines);
            auto b = reporter.seconds.find(std::string(floor) + "/" + lines);
            if (a == reporter.seconds.end() || b == reporter.seconds.end()) return;
            std::printf("  %-8s lines  %-28s %6.2f\n", lines,
                        (std::string(ours) + " / " + floor).c_str(), a->second / b->second);
        };
        ratio("BM_Load", "BM_FloorRead");
        ratio("BM_WriteBack", "BM_FloorCopyTwice");
    }
    // Only a directory made here is removed; one named by the environment keeps its files for the
    // next run.
    if (dir == nullptr) {
        std::string cleanup = "rm -rf '" + g_dir + "'";
        if (std::system(cleanup.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", g_dir.c_str());
    }
    return 0;
}
