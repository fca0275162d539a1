// The password prompt of login-type programs and the comparison of what
// was typed with the stored hash.

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

// Echo is switched off for as long as the object lives, where standard
// input is a terminal; elsewhere the password is read as it comes.
class EchoOff {
  public:
    EchoOff() {
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        switched_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
    ~EchoOff() {
        if (switched_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

  private:
    termios saved_{};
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
