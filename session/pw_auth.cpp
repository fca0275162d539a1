// The password prompt of login-type programs and the comparison of what
// was typed with the stored hash.

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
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
std::string make_prompt(const char *user) {
    const char *setting = getdef_str("LOGIN_STRING");
    const std::string_view format = setting != nullptr ? setting : tarvik_gettext("Password: ");
    std::string prompt(format);
    if (const size_t at = format.find("%s"); at != std::string_view::npos)
        prompt.replace(at, 2, user != nullptr ? user : "");
    if (prompt.size() > kPromptSize - 1) prompt.resize(kPromptSize - 1);
    return prompt;
}

// Signals that end or stop the process from the keyboard or by request.
// While echo is off their handlers give the terminal its settings back
// first, so that a ^C or ^Z at the prompt does not leave the user typing
// blind, and then let the signal take its course.
constexpr std::array kTerminalSignals = {SIGINT, SIGQUIT, SIGTERM, SIGTSTP};

// Read by the handlers; set before they are installed.
termios g_saved_tty;
termios g_quiet_tty;
struct sigaction g_previous[kTerminalSignals.size()];

size_t index_of(int sig) {
    return static_cast<size_t>(std::find(kTerminalSignals.begin(), kTerminalSignals.end(), sig) -
                               kTerminalSignals.begin());
}

void restore_tty_then_deliver(int sig) {
    const int saved_errno = errno;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
    // Delivered again under the disposition the caller had: the default
    // one ends or stops the process inside raise, a caller's handler runs
    // there and returns.
    struct sigaction ours;
    sigaction(sig, &g_previous[index_of(sig)], &ours);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    sigset_t mask;
    sigprocmask(SIG_UNBLOCK, &just_this, &mask);
    raise(sig);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    sigaction(sig, &ours, nullptr);
    // Continued after a stop, or the caller's handler returned: the
    // password is still being read.
    tcsetattr(STDIN_FILENO, TCSANOW, &g_quiet_tty);
    errno = saved_errno;
}

sigset_t terminal_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kTerminalSignals) sigaddset(&set, sig);
    return set;
}

// The terminal signals wait while the object lives, so that a handler
// never sees echo and its own installation half changed.
class TerminalSignalsHeld {
  public:
    TerminalSignalsHeld() {
        const sigset_t set = terminal_signal_set();
        sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~TerminalSignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    TerminalSignalsHeld(const TerminalSignalsHeld &) = delete;
    TerminalSignalsHeld &operator=(const TerminalSignalsHeld &) = delete;

  private:
    sigset_t saved_;
};

void catch_terminal_signals() {
    struct sigaction restoring = {};
    restoring.sa_handler = restore_tty_then_deliver;
    restoring.sa_mask = terminal_signal_set();
    for (size_t i = 0; i < kTerminalSignals.size(); ++i) {
        sigaction(kTerminalSignals[i], nullptr, &g_previous[i]);
        // An ignored signal cannot end or stop the process.
        if (g_previous[i].sa_handler != SIG_IGN)
            sigaction(kTerminalSignals[i], &restoring, nullptr);
    }
}

void release_terminal_signals() {
    for (size_t i = 0; i < kTerminalSignals.size(); ++i)
        sigaction(kTerminalSignals[i], &g_previous[i], nullptr);
}

// Echo is switched off for as long as the object lives, where standard
// input is a terminal; elsewhere the password is read as it comes.
class EchoOff {
  public:
    EchoOff() {
        if (tcgetattr(STDIN_FILENO, &g_saved_tty) != 0) return;
        g_quiet_tty = g_saved_tty;
        g_quiet_tty.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        const TerminalSignalsHeld held;
        catch_terminal_signals();
        switched_ = tcsetattr(STDIN_FILENO, TCSANOW, &g_quiet_tty) == 0;
        if (!switched_) release_terminal_signals();
    }
    ~EchoOff() {
        if (!switched_) return;
        const TerminalSignalsHeld held;
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
        release_terminal_signals();
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

  private:
    bool switched_ = false;
};

void write_text(std::string_view text) {
    // Straight to the descriptor, not through stdio: the prompt must show
    // before the read blocks, whatever buffering the caller set up.
    for (const char c : text)
        while (write(STDOUT_FILENO, &c, 1) < 0 && errno == EINTR) {
        }
}

// One line from standard input, at most kPasswordMax characters kept; the
// rest of a longer line is read and dropped so it cannot become the next
// answer.
char *read_password(const std::string &prompt) {
    write_text(prompt);
    std::memset(g_password, 0, sizeof g_password);
    {
        const EchoOff echo_off;
        size_t length = 0;
        for (;;) {
            char c = 0;
            const ssize_t got = read(STDIN_FILENO, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || c == '\r' || c == '\n' || c == '\0') break;
            if (length < kPasswordMax) g_password[length++] = c;
        }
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
        typed = read_password(make_prompt(user));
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
