// Reading the login name at the login prompt, with the words the user may
// type after it for the session's environment.

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "session/signal_action.hpp"
#include "tarvik/getdef.h"
#include "tarvik/session.h"
#include "tarvik/util.h"

namespace {

constexpr size_t kLineSize = 1024;
constexpr size_t kHostSize = 1024;
constexpr int kMaxWords = 32;
// Room for "L", the counter and "=" in front of the word.
constexpr size_t kNumberedRoom = 32;

// Nobody may keep a login prompt alive by stopping or quitting it.
void login_exit(int) {
    _exit(1);
}

// The caller's dispositions come back once the name is read.
struct ExitOnQuit {
    tarvik::session::ScopedSignalAction quit{SIGQUIT, login_exit};
    tarvik::session::ScopedSignalAction stop{SIGTSTP, login_exit};
};

void print_issue() {
    const char *path = getdef_str("ISSUE_FILE");
    if (path == nullptr) return;
    FILE *issue = std::fopen(path, "r");
    if (issue == nullptr) return;
    int c;
    while ((c = std::getc(issue)) != EOF) std::putchar(c);
    std::fclose(issue);
}

void show_prompt(const char *prompt) {
    print_issue();
    char host[kHostSize] = "";
    gethostname(host, sizeof host - 1);
    // The caller's prompt has at most one %s, for the host name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::printf(prompt, host);
#pragma GCC diagnostic pop
    std::fflush(stdout);
}

bool is_name_char(char c) {
    return std::isgraph(static_cast<unsigned char>(c)) != 0;
}

// Takes the login name from the start of text; returns what follows its
// separator.
char *take_name(char *text, char *name, int name_size) {
    text += std::strspn(text, " \t");
    int kept = 0;
    for (; is_name_char(*text); ++text) {
        // The rest of an over-long name is dropped, never taken for words.
        if (kept + 1 < name_size) name[kept++] = *text;
    }
    if (name_size > 0) name[kept] = '\0';
    if (*text != '\0') ++text;
    return text;
}

// The words after the name: NAME=value words as they are, others numbered
// L1, L2 and so on.
void pass_words(char *text) {
    char *words[kMaxWords];
    bool numbered[kMaxWords] = {};
    int count = 0, counter = 1;
    char *state = nullptr;
    for (char *word = strtok_r(text, " \t,", &state); word != nullptr && count < kMaxWords;
         word = strtok_r(nullptr, " \t,", &state)) {
        if (std::strchr(word, '=') == nullptr) {
            const size_t size = std::strlen(word) + kNumberedRoom;
            char *variable = static_cast<char *>(xmalloc(size));
            std::snprintf(variable, size, "L%d=%s", counter++, word);
            word = variable;
            numbered[count] = true;
        }
        words[count++] = word;
    }
    if (count == 0) return;
    set_env(count, words);
    for (int i = 0; i < count; ++i)
        if (numbered[i]) std::free(words[i]);
}

}  // namespace

extern "C" void login_prompt(const char *prompt, char *name, int name_size) {
    ExitOnQuit exit_on_quit;
    if (prompt != nullptr) show_prompt(prompt);

    char line[kLineSize] = {};
    // A line without newline is the end of input or longer than a name
    // line can be: either way nobody is logging in.
    if (std::fgets(line, sizeof line, stdin) == nullptr) std::exit(1);
    char *newline = static_cast<char *>(std::memchr(line, '\n', sizeof line));
    if (newline == nullptr) std::exit(1);
    *newline = '\0';

    char *rest = take_name(line, name, name_size);
    if (*rest != '\0') pass_words(rest);
}
