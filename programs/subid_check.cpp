// subid-check [-g] [--json] [file]: what is wrong in a subordinate ID file.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/internal.hpp"
#include "platform/android_ids.hpp"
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

// Whether a byte is a control character to a terminal: C0, DEL, and C1
// (0x80 to 0x9F), which a terminal reading 8-bit text takes as controls
// as it is, and one reading UTF-8 as U+0080 to U+009F (C2 80 to C2 9F),
// where C2 9B is CSI like ESC [.
bool is_control(unsigned char c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// The length of the UTF-8 character at the front of text, or 1 where none
// begins: its bytes stay together when one of them is escaped, so that no
// lead byte is left standing before an escape.
size_t character_length(std::string_view text) {
    auto lead = static_cast<unsigned char>(text.front());
    size_t length = lead >= 0xf0 && lead <= 0xf4  ? 4
                    : lead >= 0xe0 && lead < 0xf0 ? 3
                    : lead >= 0xc2 && lead < 0xe0 ? 2
                                                  : 1;
    if (length > text.size()) return 1;
    for (size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) return 1;
    return length;
}

// Control characters in an owner would act on the terminal; they are
// shown as escapes instead.
std::string printable(std::string_view text) {
    auto plain = [](char c) { return c >= 0x20 && c < 0x7f; };
    if (std::all_of(text.begin(), text.end(), plain)) return std::string(text);
    std::string shown;
    while (!text.empty()) {
        std::string_view character = text.substr(0, character_length(text));
        text.remove_prefix(character.size());
        if (std::none_of(character.begin(), character.end(),
                         [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
            shown += character;
            continue;
        }
        for (unsigned char c : character) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            shown += escape;
        }
    }
    return shown;
}

void print_text(const char *path, const tarvik::subid::Finding &f) {
    std::string owner = f.owner.empty() ? std::string() : printable(f.owner) + ": ";
    std::printf("%s:%lu: %s%s\n", path, static_cast<unsigned long>(f.line), owner.c_str(),
                printable(f.message).c_str());
}

// The JSON array, written an object at a time in the layout of a whole
// document dumped with an indent of 2, so that memory does not grow with
// the findings.
class JsonArray {
  public:
    explicit JsonArray(const char *path) : path_(string(path)) {}

    // Every object has every field, null where it does not apply, so that
    // readers need no optional fields.
    void add(const tarvik::subid::Finding &f) {
        object_ = empty_ ? "[\n  {\n" : ",\n  {\n";
        empty_ = false;
        field("file", path_);
        field("line", f.line != 0 ? std::to_string(f.line) : "null");
        field("owner", f.owner.empty() ? "null" : string(f.owner));
        field("start", f.range ? std::to_string(f.start) : "null");
        field("count", f.range ? std::to_string(f.count) : "null");
        field("problem", string(f.problem));
        field("message", string(f.message));
        field("other_line", f.other_line != 0 ? std::to_string(f.other_line) : "null");
        object_.resize(object_.size() - 2);  // no comma after the last field
        object_ += "\n  }";
        std::fwrite(object_.data(), 1, object_.size(), stdout);
    }
    void finish() { std::fputs(empty_ ? "[]\n" : "\n]\n", stdout); }

  private:
    void field(const char *name, const std::string &value) {
        ((((object_ += "    \"") += name) += "\": ") += value) += ",\n";
    }
    // Owners are bytes from the file, not always UTF-8: those that are not
    // become U+FFFD. C1 controls are escaped as the C0 ones are, for those
    // who read the document on a terminal.
    static std::string string(std::string_view text) {
        // Most texts need no escape at all.
        if (std::all_of(text.begin(), text.end(),
                        [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }))
            return (std::string(1, '"') += text) += '"';
        std::string json = nlohmann::json(std::string(text))
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::string escaped;
        for (size_t at = 0; at < json.size(); ++at) {
            auto next = static_cast<unsigned char>(at + 1 < json.size() ? json[at + 1] : 0);
            if (static_cast<unsigned char>(json[at]) == 0xc2 && next >= 0x80 && next <= 0x9f) {
                char escape[7];
                std::snprintf(escape, sizeof escape, "\\u%04x", next);
                escaped += escape;
                ++at;
            } else {
                escaped += json[at];
            }
        }
        return escaped;
    }

    const std::string path_;
    std::string object_;  // the object being written; one buffer for them all
    bool empty_ = true;
};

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
    // Said once, before the findings; the check goes on with user 0, but
    // ends in trouble, so that it does not pass for a clean one.
    int users_error = 0;
    auto android_users = tarvik::platform::android_users(users_error);
    tarvik::subid::Finding unchecked;
    if (users_error != 0) {
        unchecked.problem = "android-users-unchecked";
        unchecked.message = std::string("cannot list the Android users in ") +
                            TARVIK_PATH_ANDROID_USERS + ": " + std::strerror(users_error) +
                            "; only user 0 is checked";
        std::fprintf(stderr, "%s: %s\n", Prog, unchecked.message.c_str());
    }
    std::optional<JsonArray> array;
    if (json) array.emplace(path);
    // In JSON it comes first, but only once the account files were read:
    // without them nothing is written at all.
    auto note_unchecked = [&] {
        if (!unchecked.problem.empty()) array->add(unchecked);
        unchecked.problem = {};
    };
    auto report = [&](const tarvik::subid::Finding &f) {
        if (array) {
            note_unchecked();
            array->add(f);
        } else {
            print_text(path, f);
        }
    };
    auto result =
        tarvik::subid::check_subid_text(std::span<char>(text.data(), text.size() - 1),
                                        groups ? ID_KIND_GID : ID_KIND_UID, report, android_users);
    if (result.account_error != 0) {
        std::fprintf(stderr, "%s: cannot read the account files: %s\n", Prog,
                     std::strerror(result.account_error));
        return kTrouble;
    }
    if (array) {
        note_unchecked();
        array->finish();
    }
    if (users_error != 0) return kTrouble;
    return result.findings == 0 ? kClean : kFound;
}
