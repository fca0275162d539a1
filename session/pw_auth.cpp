// The password prompt of login-type programs and the comparison of what
// was typed with the stored hash.

#include <poll.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <string_view>

#include "tarvik/common.h"
#include "tarvik/getdef.h"
#include "tarvik/hostdb.h"
#include "tarvik/session.h"
#include "util/wipe.hpp"

extern "C" {
char *clear_pass = nullptr;
bool wipe_clear_pass = true;
}

namespace {

constexpr size_t kPromptSize = 1024;
constexpr size_t kPasswordMax = 512;

// Reasons a caller gives for the check: some need none, one is waived for
// the superuser, and some come with the password already in hand.
constexpr std::array kReasonsNeverChecked = {101, 103};
constexpr int kReasonSuperuserExempt = 102;
constexpr std::array kReasonsWithoutPrompt = {203, 204};

template <size_t N>
bool is_one_of(const std::array<int, N> &reasons, int reason) {
    return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

char g_password[kPasswordMax + 1];

// LOGIN_STRING is site text, not a format to trust: only its first "%s"
// takes the user name, and every other byte, '%' included, is shown as it
// stands, so a "%n" or a second "%s" cannot reach for missing arguments.
// The prompt is kept in the caller's fixed buffer: a caller's signal
// handler may jump out of the read, past any destructor.
void make_prompt(char (&prompt)[kPromptSize], const char *user) {
    const char *setting = getdef_str("LOGIN_STRING");
    const std::string_view format = setting != nullptr ? setting : tarvik_gettext("Password: ");
    const size_t at = std::min(format.find("%s"), format.size());
    const std::string_view name = at < format.size() && user != nullptr ? user : "";
    const std::string_view rest = format.substr(std::min(at + 2, format.size()));
    size_t length = 0;
    for (const std::string_view part : {format.substr(0, at), name, rest}) {
        const size_t taken = std::min(part.size(), kPromptSize - 1 - length);
        std::memcpy(prompt + length, part.data(), taken);
        length += taken;
    }
    prompt[length] = '\0';
}

// Signals that end or stop the process from the keyboard or by request.
// While echo is off, a handler of ours takes them: it gives the terminal
// its settings back, so that a ^C or ^Z at the prompt does not leave the
// user typing blind, and notes the signal. The reader then puts back the
// caller's dispositions and mask exactly and passes the signal on to
// them, outside any handler of ours: a caller's handler sees the signal
// as it was sent, and may jump out or reset itself as it would anywhere.
constexpr std::array kTerminalSignals = {SIGINT, SIGQUIT, SIGTERM, SIGTSTP};

// Shared with the handler; the reader reads or changes them only while
// the terminal signals are blocked.
termios g_echoing_tty;
volatile sig_atomic_t g_noted[kTerminalSignals.size()];
siginfo_t g_noted_info[kTerminalSignals.size()];

// The caller's, put back before anything is passed on.
struct sigaction g_caller_actions[kTerminalSignals.size()];
bool g_replaced[kTerminalSignals.size()];
sigset_t g_caller_mask;

size_t index_of(int sig) {
    return static_cast<size_t>(std::find(kTerminalSignals.begin(), kTerminalSignals.end(), sig) -
                               kTerminalSignals.begin());
}

void note_signal(int sig, siginfo_t *info, void *) {
    const int saved_errno = errno;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_echoing_tty);
    const size_t i = index_of(sig);
    g_noted_info[i] = *info;
    g_noted[i] = 1;
    errno = saved_errno;
}

bool any_noted() {
    return std::any_of(std::begin(g_noted), std::end(g_noted), [](sig_atomic_t n) { return n; });
}

sigset_t terminal_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kTerminalSignals) sigaddset(&set, sig);
    return set;
}

void catch_terminal_signals() {
    struct sigaction noting = {};
    noting.sa_sigaction = note_signal;
    // No SA_RESTART: the wait for input must end for the reader to act.
    noting.sa_flags = SA_SIGINFO;
    noting.sa_mask = terminal_signal_set();
    for (size_t i = 0; i < kTerminalSignals.size(); ++i) {
        sigaction(kTerminalSignals[i], nullptr, &g_caller_actions[i]);
        // An ignored signal cannot end or stop the process.
        g_replaced[i] = g_caller_actions[i].sa_handler != SIG_IGN;
        if (g_replaced[i]) sigaction(kTerminalSignals[i], &noting, nullptr);
    }
}

void release_terminal_signals() {
    for (size_t i = 0; i < kTerminalSignals.size(); ++i)
        if (g_replaced[i]) sigaction(kTerminalSignals[i], &g_caller_actions[i], nullptr);
}

// Queued again to this thread with the siginfo it came with. The kernel
// lets a thread send itself any siginfo, so the caller's handler learns
// the true sender and code; where that call is refused, it gets the
// signal from raise, as sent by this process.
void send_again(int sig, siginfo_t info) {
    if (syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), sig, &info) != 0) raise(sig);
}

// Takes the terminal signals over and switches echo off, with the terminal
// signals left blocked; false, with nothing changed, where standard input
// is not a terminal whose settings can be changed.
bool begin_quiet_stretch() {
    const sigset_t set = terminal_signal_set();
    sigprocmask(SIG_BLOCK, &set, &g_caller_mask);
    if (tcgetattr(STDIN_FILENO, &g_echoing_tty) == 0) {
        termios quiet = g_echoing_tty;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        catch_terminal_signals();
        if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0) return true;
        release_terminal_signals();
    }
    sigprocmask(SIG_SETMASK, &g_caller_mask, nullptr);
    return false;
}

// Echo, the caller's dispositions and the caller's mask come back; the
// signals noted meanwhile are then delivered by the unblocking, under
// the caller's dispositions. A default one ends or stops the process
// here; a caller's handler runs here and returns or jumps out.
void end_quiet_stretch() {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_echoing_tty);
    release_terminal_signals();
    for (size_t i = 0; i < kTerminalSignals.size(); ++i) {
        if (!g_noted[i]) continue;
        g_noted[i] = 0;
        send_again(kTerminalSignals[i], g_noted_info[i]);
    }
    sigprocmask(SIG_SETMASK, &g_caller_mask, nullptr);
}

// Adds what one read gave to the password; false once the line is over.
// Only the first kPasswordMax characters are kept; the rest of a longer
// line is read and dropped so it cannot become the next answer.
bool take(ssize_t got, char c, size_t &length) {
    if (got <= 0 || c == '\r' || c == '\n' || c == '\0') return false;
    if (length < kPasswordMax) g_password[length++] = c;
    return true;
}

void read_line_plainly(size_t &length) {
    for (;;) {
        char c = 0;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (!take(got, c, length)) return;
    }
}

// The terminal signals are let in only while waiting for input, and that
// atomically, so one that comes between the check and the wait still ends
// the wait. True at the end of the line, false when a signal came first.
bool read_line_quietly(size_t &length) {
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    for (;;) {
        if (any_noted()) return false;
        if (ppoll(&input, 1, nullptr, &g_caller_mask) < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        char c = 0;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (!take(got, c, length)) return true;
    }
}

void write_text(std::string_view text) {
    // Straight to the descriptor, not through stdio: the prompt must show
    // before the read blocks, whatever buffering the caller set up.
    for (const char c : text)
        while (write(STDOUT_FILENO, &c, 1) < 0 && errno == EINTR) {
        }
}

// One line from standard input, with echo off where it is a terminal. A
// process that lives through a signal at the prompt (continued after a
// stop, or its handler returned) reads on, with echo off again.
char *read_password(const char *prompt) {
    write_text(prompt);
    std::memset(g_password, 0, sizeof g_password);
    size_t length = 0;
    for (;;) {
        if (!begin_quiet_stretch()) {
            read_line_plainly(length);
            break;
        }
        const bool line_over = read_line_quietly(length);
        end_quiet_stretch();
        if (line_over) break;
    }
    write_text("\n");
    return g_password;
}

bool check_is_waived(int reason, const char *input) {
    if (is_one_of(kReasonsNeverChecked, reason)) return true;
    // The superuser is never asked for a password.
    return reason == kReasonSuperuserExempt && (input != nullptr || getuid() == 0);
}

}  // namespace

extern "C" int pw_auth(const char *cipher, const char *user, int reason, const char *input) {
    if (check_is_waived(reason, input)) return 0;
    // An account without a password is open.
    if (cipher == nullptr || *cipher == '\0') return 0;

    char *typed = nullptr;
    if (!is_one_of(kReasonsWithoutPrompt, reason) && input == nullptr) {
        char prompt[kPromptSize];
        make_prompt(prompt, user);
        typed = read_password(prompt);
        input = typed;
    }
    // The stored hash is its own salt: hashing the right password with it
    // reproduces it.
    const char *hash = pw_encrypt(input != nullptr ? input : "", cipher);
    const int result = hash == nullptr ? -1 : std::strcmp(hash, cipher);

    clear_pass = typed;
    if (wipe_clear_pass && typed != nullptr) tarvik::wipe_text(typed);
    return result;
}
