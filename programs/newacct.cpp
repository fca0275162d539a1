// newacct: creates one account by dialogue. It never writes an account file:
// useradd, chage and passwd make every change and every check of the account.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "programs/program.hpp"
#include "tarvik/commonio.h"
#include "tarvik/identity.h"
#include "tarvik/paths.h"

namespace {

// The sizes of the answer fields. A longer answer is refused and asked again,
// never cut: a cut name or path would create a different account.
constexpr size_t kLoginField = 8;
constexpr size_t kTextField = 31;

constexpr gid_t kRootGroup = 0;
// The largest group ID: one more is (gid_t)-1, which means "no group".
constexpr long long kMaxGid = 4294967294;
constexpr const char *kHomeParent = "/data/local";
constexpr const char *kDefaultShell = "/system/bin/bash";
constexpr int kDefaultMaxDays = 60;
constexpr int kDefaultWarnDays = 10;
constexpr int kDefaultInactiveDays = 0;

// The names the device knows the programs by: shown to the user and passed
// as argv[0]. Only the file executed carries the build's root.
constexpr const char *kUseradd = "/system/bin/useradd";
constexpr const char *kChage = "/system/bin/chage";
constexpr const char *kPasswd = "/system/bin/passwd";
// An argument for useradd, which resolves it on its own root.
constexpr const char *kSkeleton = "/system/etc/skel";

struct Account {
    std::string login, full_name, home, shell;
    gid_t gid = kRootGroup;
    int min_days = 0;
    int max_days = kDefaultMaxDays;
    int warn_days = kDefaultWarnDays;
    int inactive_days = kDefaultInactiveDays;
};

__attribute__((format(printf, 1, 2))) std::string format(const char *pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text(length > 0 ? length : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    va_end(again);
    return text;
}

// Once input has ended no answer can be trusted to be the one meant, so
// nothing is created.
[[noreturn]] void end_of_input() {
    std::fputs("\n", stdout);
    std::exit(1);
}

// One line of standard input without its newline; nothing else is removed.
// Keeps at most `keep` bytes, enough to tell that a line is too long. A last
// line without a newline still counts; input that has ended does not.
std::string read_line(size_t keep) {
    int c = std::getchar();
    if (c == EOF) end_of_input();
    std::string line;
    for (; c != EOF && c != '\n'; c = std::getchar())
        if (line.size() < keep) line.push_back(static_cast<char>(c));
    return line;
}

// Shows the question and returns an answer that fits in `limit` characters.
std::string ask(size_t limit, bool flush, const std::string &question) {
    for (;;) {
        std::fputs(question.c_str(), stdout);
        if (flush) std::fflush(stdout);
        std::string answer = read_line(limit + 1);
        // An answer is handed on as a C string; a NUL byte would cut it.
        if (answer.find('\0') != std::string::npos) {
            std::printf("The answer may not hold a NUL byte.\n");
        } else if (answer.size() > limit) {
            std::printf("Too long: at most %zu characters.\n", limit);
        } else {
            return answer;
        }
        // The question shows again: make sure the user sees it.
        flush = true;
    }
}

std::string ask_login(bool &asked_before) {
    for (;;) {
        // The first question relies on the implicit flush before reading.
        std::string login = ask(kLoginField, asked_before, "\nLogin to add (^C to quit): ");
        asked_before = true;
        if (login.empty()) {
            std::printf("Empty input.\n");
        } else if (login.front() == '-') {
            // The name is the last argument of all three programs, and chage
            // and passwd run even after useradd refused it: "-d" would make
            // passwd clear the superuser's own password.
            std::printf("A login name may not begin with '-', choose another.\n");
        } else if (android_polyfill_getpwnam(login.c_str()) != nullptr) {
            std::printf("That name is in use, choose another.\n");
        } else {
            // Its characters are useradd's to judge.
            return login;
        }
    }
}

bool starts_with_digit(const std::string &text) {
    return !text.empty() && text[0] >= '0' && text[0] <= '9';
}

// atoi's reading (blanks, a sign, the digits up to the first other
// character; none read as 0), but a number the field cannot hold is refused
// rather than wrapped: wrapped, group 4294968296 would be the system group.
std::optional<long long> leading_number(const std::string &text, long long low, long long high) {
    errno = 0;
    const long long number = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || number < low || number > high) return std::nullopt;
    return number;
}

// Ends only with an existing group other than the root group: members of
// the root group are made by hand, never by this dialogue.
gid_t ask_group() {
    for (;;) {
        std::string answer = ask(kTextField, false, format("GID [%u]: ", kRootGroup));
        gid_t gid = kRootGroup;
        if (starts_with_digit(answer)) {
            const auto number = leading_number(answer, 0, kMaxGid);
            if (!number) {
                std::printf("Out of range: a group ID is at most %lld.\n", kMaxGid);
                continue;
            }
            gid = static_cast<gid_t>(*number);
            if (tarvik_getgrgid(gid) == nullptr) {
                std::printf("unknown gid %s\n", answer.c_str());
                gid = kRootGroup;
            }
        } else if (!answer.empty()) {
            if (const group *found = tarvik_getgrnam(answer.c_str())) {
                gid = found->gr_gid;
            } else {
                std::printf("unknown group %s\n", answer.c_str());
            }
        }
        if (gid != kRootGroup) return gid;
        std::printf("Creation of root group users not allowed (must be done by hand)\n");
    }
}

std::string ask_home(const std::string &login) {
    std::string question = format(
        "\nIf home dir ends with a / then [%s] will be appended to it\nHome Directory [%s/%s]: ",
        login.c_str(), kHomeParent, login.c_str());
    for (;;) {
        std::string answer = ask(kTextField, true, question);
        if (answer.empty()) return format("%s/%s", kHomeParent, login.c_str());
        if (answer.back() != '/') return answer;
        answer += login;
        if (answer.size() <= kTextField) return answer;
        std::printf("Too long with [%s] appended: at most %zu characters.\n", login.c_str(),
                    kTextField);
    }
}

std::string ask_text(const std::string &question, bool flush, const std::string &fallback) {
    std::string answer = ask(kTextField, flush, question);
    return answer.empty() ? fallback : answer;
}

struct DaysAnswer {
    std::string text;
    int days;
};

// Any count a signed 32-bit field holds passes, negative ones too: chage
// judges the values.
DaysAnswer ask_days(const std::string &question) {
    for (bool flush = false;; flush = true) {
        std::string answer = ask(kTextField, flush, question);
        if (const auto days = leading_number(answer, INT_MIN, INT_MAX))
            return {answer, static_cast<int>(*days)};
        std::printf("Out of range: from %d to %d days.\n", INT_MIN, INT_MAX);
    }
}

void ask_aging(Account &account) {
    account.min_days = ask_days("\nMin. Password Change Days [0]: ").days;
    const DaysAnswer max = ask_days(format("Max. Password Change Days [%d]: ", kDefaultMaxDays));
    account.max_days = max.text.size() < 2 ? kDefaultMaxDays : max.days;
    account.warn_days = ask_days(format("Password Warning Days [%d]: ", kDefaultWarnDays)).days;
    if (account.warn_days == 0) account.warn_days = kDefaultWarnDays;
    account.inactive_days = ask_days(format("Days after Password Expiry for Account Locking [%d]: ",
                                            kDefaultInactiveDays))
                                .days;
}

Account ask_account(bool &asked_before) {
    Account account;
    account.login = ask_login(asked_before);
    const char *login = account.login.c_str();
    std::printf("\nEditing information for new user [%s]\n", login);
    account.full_name = ask_text(format("\nFull Name [%s]: ", login), false, account.login);
    account.gid = ask_group();
    account.home = ask_home(account.login);
    account.shell = ask_text(format("\nShell [%s]: ", kDefaultShell), true, kDefaultShell);
    ask_aging(account);
    return account;
}

bool confirmed(const Account &account) {
    std::printf("\nInformation for new user [%s] [%s]:\n", account.login.c_str(),
                account.full_name.c_str());
    std::printf("Home directory: [%s] Shell: [%s]\n", account.home.c_str(), account.shell.c_str());
    std::printf("GID: [%u]\n", account.gid);
    std::printf("MinPass: [%d] MaxPass: [%d] WarnPass: [%d] UserExpire: [%d]\n", account.min_days,
                account.max_days, account.warn_days, account.inactive_days);
    std::string answer = ask(kTextField, true, "\nIs this correct? [y/N]: ");
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

void pass_on(int) {}

// While a program runs, ^C and ^\ are meant for it: newacct keeps waiting,
// reports how it ended and goes on, as callers of system() do. A handler
// rather than SIG_IGN, because exec resets a handled signal to its default
// in the program while an ignored one would stay ignored there.
class KeyboardSignalsToProgram {
  public:
    KeyboardSignalsToProgram() {
        struct sigaction handler = {};
        handler.sa_handler = pass_on;
        handler.sa_flags = SA_RESTART;
        sigemptyset(&handler.sa_mask);
        for (size_t i = 0; i < kCount; ++i) {
            sigaction(kSignals[i], nullptr, &saved_[i]);
            // Ignored already (started in the background): stays so for both.
            if (saved_[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &handler, nullptr);
        }
    }
    ~KeyboardSignalsToProgram() {
        for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
    }
    KeyboardSignalsToProgram(const KeyboardSignalsToProgram &) = delete;
    KeyboardSignalsToProgram &operator=(const KeyboardSignalsToProgram &) = delete;

  private:
    static constexpr size_t kCount = 2;
    static constexpr int kSignals[kCount] = {SIGINT, SIGQUIT};
    struct sigaction saved_[kCount];
};

// Runs the program directly with its argument vector, so that no answer is
// ever read by a shell: a full name such as `x"; rm -rf / #` stays a name.
bool run(const char *path, const std::vector<std::string> &args) {
    std::vector<const char *> argv;
    for (const auto &arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    int status = -1;
    KeyboardSignalsToProgram signals;
    return run_command(path, argv.data(), nullptr, &status) == 0 && status == 0;
}

// The lines shown read like shell commands, the full name in double quotes;
// what runs is the same words as an argument vector, the full name one
// argument without the quotes.
void create(const Account &a) {
    std::string gid = std::to_string(a.gid);
    std::printf("Calling useradd to add new user:\n%s -g %s -d %s -s %s -c \"%s\" -m -k %s %s\n",
                kUseradd, gid.c_str(), a.home.c_str(), a.shell.c_str(), a.full_name.c_str(),
                kSkeleton, a.login.c_str());
    if (!run(TARVIK_PATH_USERADD, {kUseradd, "-g", gid, "-d", a.home, "-s", a.shell, "-c",
                                   a.full_name, "-m", "-k", kSkeleton, a.login}))
        std::printf("User add failed!\n");

    std::string min = std::to_string(a.min_days), max = std::to_string(a.max_days);
    std::string warn = std::to_string(a.warn_days), inactive = std::to_string(a.inactive_days);
    std::printf("%s -m %s -M %s -W %s -I %s %s\n", kChage, min.c_str(), max.c_str(), warn.c_str(),
                inactive.c_str(), a.login.c_str());
    if (!run(TARVIK_PATH_CHAGE,
             {kChage, "-m", min, "-M", max, "-W", warn, "-I", inactive, a.login}))
        std::printf("There was an error setting password expire values\n");

    // passwd talks to the user itself; what it reports is all there is to say.
    run(TARVIK_PATH_PASSWD_PROGRAM, {kPasswd, a.login});
    std::printf("\nDone.\n");
}

}  // namespace

int main(int argc, char **argv) {
    tarvik::program::setup(argc, argv);
    // Unbuffered reading takes exactly the dialogue's lines, so that input
    // meant for passwd is still there when passwd runs.
    std::setvbuf(stdin, nullptr, _IONBF, 0);

    if (geteuid() != 0) {
        std::printf("It seems you don't have access to add a new user.  Try\n");
        std::printf("logging in as root or su root to gain super-user access.\n");
        return 1;
    }
    if (tarvik_getgrgid(kRootGroup) == nullptr) {
        std::printf("Error: the default group %u does not exist on this system!\n", kRootGroup);
        std::printf("newacct must be recompiled.\n");
        return 1;
    }

    bool asked_before = false;
    for (;;) {
        Account account = ask_account(asked_before);
        if (confirmed(account)) {
            create(account);
            return 0;
        }
        std::printf("\nUser [%s] not added\n", account.login.c_str());
    }
}
