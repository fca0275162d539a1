#pragma once
// Helpers of the fuzz targets that read whole account files: the input cut
// into lines as the engine cuts it, a private file to load, and the check
// that the engine keeps every line of a file it loaded.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/commonio.h"

namespace tarvik::fuzz {

// Ends the run with a message naming the broken promise; libFuzzer saves
// the input that did it.
[[noreturn]] inline void fail(const char *what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void expect(bool holds, const char *what) {
    if (!holds) fail(what);
}

inline std::string_view text_of(const uint8_t *data, size_t size) {
    return {reinterpret_cast<const char *>(data), size};
}

// The lines of a file, newlines dropped; a last line without newline counts.
inline std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        lines.push_back(text.substr(0, newline));
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}

// The bytes written to a stream while it is open; the text on close.
class MemoryStream {
  public:
    MemoryStream() : stream_(open_memstream(&data_, &size_)) {
        if (stream_ == nullptr) fail("open_memstream");
    }
    ~MemoryStream() {
        if (stream_ != nullptr) std::fclose(stream_);
        std::free(data_);
    }
    MemoryStream(const MemoryStream &) = delete;
    MemoryStream &operator=(const MemoryStream &) = delete;

    std::FILE *stream() const { return stream_; }
    std::string text() {
        std::fflush(stream_);
        return {data_, size_};
    }

  private:
    char *data_ = nullptr;
    size_t size_ = 0;
    std::FILE *stream_;
};

// A file in a directory of this process's own, removed at exit; in memory
// where the system offers it, since every input is written there.
inline const std::string &scratch_file() {
    static std::string directory;
    static const std::string path = [] {
        const char *tmp = std::getenv("TMPDIR");
        directory = tmp != nullptr && *tmp != '\0'         ? tmp
                    : access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm"
                                                           : "/tmp";
        directory += "/tarvik-fuzz-XXXXXX";
        if (mkdtemp(directory.data()) == nullptr) fail("mkdtemp");
        std::atexit([] {
            unlink(path.c_str());
            rmdir(directory.c_str());
        });
        return directory + "/file";
    }();
    return path;
}

inline void write_scratch_file(std::string_view text) {
    std::FILE *file = std::fopen(scratch_file().c_str(), "w");
    if (file == nullptr) fail("cannot create the scratch file");
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !written) fail("cannot write the scratch file");
}

// Loads text as the file of db, read-only, and checks what the engine
// promises of every file: one entry per line holding the line's bytes; a
// record exactly for the lines that hold no NUL byte, are no NIS lines and
// parse, and equal to what the parser makes of the line (checked by
// same_record(parsed, kept)); and the file written out again unchanged,
// but for a newline added to a last line without one.
template <typename SameRecord>
void check_database_file(commonio_db &db, std::string_view text, SameRecord same_record) {
    write_scratch_file(text);
    commonio_setname(&db, scratch_file().c_str());
    expect(commonio_open(&db, O_RDONLY) == 1, "the file does not load");
    const commonio_entry *entry = db.head;
    for (const std::string_view expected : lines_of(text)) {
        expect(entry != nullptr, "an entry is missing");
        const bool has_nul = expected.find('\0') != std::string_view::npos;
        expect(entry->line_has_nul == has_nul, "the NUL mark of a line is wrong");
        expect(std::memcmp(entry->line, expected.data(), expected.size()) == 0 &&
                   entry->line[expected.size()] == '\0',
               "an entry does not hold its line");
        const bool nis = !expected.empty() && (expected[0] == '+' || expected[0] == '-');
        const void *parsed = has_nul || nis ? nullptr : db.ops->parse(entry->line);
        expect((parsed == nullptr) == (entry->eptr == nullptr), "a line's record is wrong");
        if (parsed != nullptr) same_record(parsed, entry->eptr);
        entry = entry->next;
    }
    expect(entry == nullptr, "an entry too many");

    MemoryStream out;
    std::FILE *loaded_from = db.fp;
    db.fp = out.stream();
    const int written = write_all(&db);
    db.fp = loaded_from;
    expect(written == 0, "write_all failed");
    std::string again(text);
    if (!again.empty() && again.back() != '\n') again += '\n';
    expect(out.text() == again, "the file is not written out as it was read");
    expect(commonio_close(&db) == 1, "close failed");
}

}  // namespace tarvik::fuzz
