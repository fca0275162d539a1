// subid-check [-g] [--json] [file]: what is wrong in a subordinate ID file.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/internal.hpp"
#include "programs/program.hpp"
#include "subid/check.hpp"
#include "tarvik/common.h"
#include "tarvik/paths.h"

namespace {

// Exit statuses: nothing wrong, problems found, trouble (the file, the
// account files or the command line).
constexpr int kClean = 0, kFound = 1, kTrouble = 2;

void usage(FILE *stream) {
    std::fprintf(stream, "Usage: %s [-g] [--json] [file]\n", Prog);
    std::fprintf(stream,
                 "    report what is wrong in the subuid file (or with -g, the subgid file,\n");
    std::fprintf(stream, "    or the file named), one problem a line\n");
    std::fprintf(stream, "    --json prints the problems as one JSON array\n");
}

// The file's bytes and one spare byte after them, which the checks use.
using Text = std::vector<char, tarvik::engine::KernelAllocator<char>>;

// Reads the whole file without locking it. Like the programs, the default
// files are not followed through a symbolic link; a file named on the
// command line is.
bool read_whole(const char *path, bool follow, Text &text) {
    int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return false;
    // Read straight into the text, sized by the file and grown if it grew.
    struct stat st {};
    size_t size = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
    text.resize(size + 1);
    size_t used = 0;
    for (;;) {
        // Full, spare byte included: the file grew while being read.
        if (used == text.size()) text.resize(text.size() * 2);
        ssize_t got = read(fd, text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int error = errno;
            close(fd);
            errno = error;
            return false;
        }
        if (got == 0) break;
        used += static_cast<size_t>(got);
    }
    text.resize(used + 1);
    close(fd);
    return true;
}

// Control bytes in an owner would act on the terminal; they are shown as
// escapes instead.
std::string printable(const std::string &text) {
    std::string shown;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            shown += escape;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

void print_text(const char *path, const std::vector<tarvik::subid::Finding> &findings) {
    for (const auto &f : findings) {
        std::string owner = f.owner.empty() ? std::string() : printable(f.owner) + ": ";
        std::printf("%s:%lu: %s%s\n", path, static_cast<unsigned long>(f.line), owner.c_str(),
                    printable(f.message).c_str());
    }
}

void print_json(const char *path, const std::vector<tarvik::subid::Finding> &findings) {
    // Every object has every field, null where it does not apply, so that
    // readers need no optional fields.
    using Json = nlohmann::ordered_json;
    Json document = Json::array();
    for (const auto &f : findings) {
        Json item;
        item["file"] = path;
        item["line"] = f.line;
        item["owner"] = f.owner.empty() ? Json() : Json(f.owner);
        item["start"] = f.range ? Json(f.start) : Json();
        item["count"] = f.range ? Json(f.count) : Json();
        item["problem"] = f.problem;
        item["message"] = f.message;
        item["other_line"] = f.other_line != 0 ? Json(f.other_line) : Json();
        document.push_back(std::move(item));
    }
    // Owners are bytes from the file, not always UTF-8.
    std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    tarvik::program::setup(argc, argv);
    tarvik::program::fail_on_lost_output();
    static const option long_options[] = {
        {"json", no_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    bool groups = false, json = false;
    int c;
    while ((c = getopt_long(argc, argv, "gh", long_options, nullptr)) != -1) {
        switch (c) {
            case 'g':
                groups = true;
                break;
            case 'j':
                json = true;
                break;
            case 'h':
                usage(stdout);
                return kClean;
            default:
                usage(stderr);
                return kTrouble;
        }
    }
    if (argc - optind > 1) {
        usage(stderr);
        return kTrouble;
    }
    bool named = optind < argc;
    const char *path = named ? argv[optind] : groups ? TARVIK_PATH_SUBGID : TARVIK_PATH_SUBUID;

    Text text;
    if (!read_whole(path, named, text)) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", Prog, path, std::strerror(errno));
        return kTrouble;
    }
    auto result = tarvik::subid::check_subid_text(std::span<char>(text.data(), text.size() - 1),
                                                  groups ? ID_KIND_GID : ID_KIND_UID);
    if (result.account_error != 0) {
        std::fprintf(stderr, "%s: cannot read the account files: %s\n", Prog,
                     std::strerror(result.account_error));
        return kTrouble;
    }
    if (json)
        print_json(path, result.findings);
    else
        print_text(path, result.findings);
    return result.findings.empty() ? kClean : kFound;
}
