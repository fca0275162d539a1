// The password prompt and check of login-type programs, with input from a
// pipe and from a real terminal.
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tarvik/hostdb.h"
#include "tarvik/session.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/settings.hpp"
#include "tests/support/terminal.hpp"

namespace {

using tarvik::test::run_in_child;
using tarvik::test::ScopedSettings;
using tarvik::test::Terminal;

// Exit statuses of a child that ran pw_auth.
constexpr int kAccepted = 0;
constexpr int kRefused = 1;

int outcome(int result) {
    return result == 0 ? kAccepted : kRefused;
}

const char *right_hash() {
    static const std::string hash = pw_encrypt("right", "$6$0123456789abcdef");
    return hash.c_str();
}

struct Check {
    int outcome;
    std::string printed;
};

// pw_auth for alice in a child whose standard input (a pipe, so no
// terminal) holds `typed`.
Check check(const char *cipher, int reason, const char *input, const std::string &typed) {
    const auto run =
        run_in_child([&] { return outcome(pw_auth(cipher, "alice", reason, input)); }, typed);
    return {run.exit_code(), run.out};
}

TEST(PwAuthTest, ReasonAndInputDecideWhetherToAskAndCheck) {
    const struct {
        int reason;
        const char *input;
        std::string typed;
        int outcome;
        bool prompts;
    } cases[] = {
        {101, "wrong", "", kAccepted, false},
        {103, nullptr, "wrong\n", kAccepted, false},
        {102, "wrong", "", kAccepted, false},
        {203, "right", "", kAccepted, false},
        {203, "wrong", "right\n", kRefused, false},
        // Never asked, so the password is the empty one.
        {204, nullptr, "right\n", kRefused, false},
        {2, "right", "", kAccepted, false},
        {2, "wrong", "right\n", kRefused, false},
        {2, nullptr, "right\n", kAccepted, true},
        {2, nullptr, "wrong\n", kRefused, true},
        {7, nullptr, "right", kAccepted, true},
        {7, nullptr, "right\rjunk\n", kAccepted, true},
        {7, nullptr, std::string("right\0junk\n", 11), kAccepted, true},
        {2, nullptr, "", kRefused, true},
        {2, nullptr, "\n", kRefused, true},
    };
    for (const auto &c : cases) {
        const Check result = check(right_hash(), c.reason, c.input, c.typed);
        EXPECT_EQ(result.outcome, c.outcome) << c.reason << " typed " << c.typed;
        EXPECT_EQ(result.printed, c.prompts ? "Password: \n" : "") << c.reason;
    }
}

TEST(PwAuthTest, AccountWithoutPasswordIsOpenWithoutAsking) {
    for (const char *cipher : {static_cast<const char *>(nullptr), ""}) {
        for (int reason : {2, 7, 102, 203, 204}) {
            const Check result = check(cipher, reason, nullptr, "wrong\n");
            EXPECT_EQ(result.outcome, kAccepted) << reason;
            EXPECT_EQ(result.printed, "") << reason;
        }
    }
}

TEST(PwAuthTest, HashThatCannotBeMadeRefusesWithMinusOne) {
    for (const char *input : {"right", static_cast<const char *>(nullptr)}) {
        const auto run = run_in_child(
            [&] { return pw_auth("$6$rounds=abc$salt", "alice", 2, input) == -1 ? 0 : 1; },
            "right\n");
        EXPECT_EQ(run.exit_code(), 0) << (input != nullptr ? input : "(prompted)");
    }
}

TEST(PwAuthTest, OnlyTheSuperuserIsExemptFromReason102) {
    const auto as_nobody = [] {
        if (getuid() == 0 && setresuid(65534, 65534, 65534) != 0) return 99;
        return outcome(pw_auth(right_hash(), "alice", 102, nullptr));
    };
    const auto nobody = run_in_child(as_nobody, "wrong\n");
    EXPECT_EQ(nobody.exit_code(), kRefused);
    EXPECT_EQ(nobody.out, "Password: \n");
    if (getuid() != 0) GTEST_SKIP() << "the superuser's half needs root";
    const Check root = check(right_hash(), 102, nullptr, "wrong\n");
    EXPECT_EQ(root.outcome, kAccepted);
    EXPECT_EQ(root.printed, "");
}

// The setting is site text: only the first "%s" takes the name, and
// conversions such as "%n" are shown, never performed.
TEST(PwAuthTest, PromptIsTheLoginStringWithTheUserName) {
    const std::string long_text(2000, 'x');
    const struct {
        std::string settings;
        std::string prompt;
    } cases[] = {
        {"", "Password: "},
        {"LOGIN_STRING \"%s's password: \"\n", "alice's password: "},
        {"LOGIN_STRING Secret word\n", "Secret word"},
        {"LOGIN_STRING \"%n%s %s %d 100%% %\"\n", "%nalice %s %d 100%% %"},
        {"LOGIN_STRING " + long_text + "%s\n", long_text.substr(0, 1023)},
    };
    for (const auto &c : cases) {
        const ScopedSettings settings(c.settings);
        const Check result = check(right_hash(), 2, nullptr, "right\n");
        EXPECT_EQ(result.outcome, kAccepted) << c.settings;
        EXPECT_EQ(result.printed, c.prompt + "\n") << c.settings;
    }
}

// Only the first 512 characters count; the rest of the line is read, so
// the next reader starts at the next line.
TEST(PwAuthTest, LongPasswordIsCutAndItsLineConsumed) {
    const std::string typed = std::string(512, 'a') + std::string(88, 'b') + "\nnext\n";
    const auto run = run_in_child(
        [] {
            wipe_clear_pass = false;
            pw_auth(right_hash(), "alice", 2, nullptr);
            std::printf("[%s]", clear_pass);
            char rest[16] = {};
            std::printf("[%s]", std::fgets(rest, sizeof rest, stdin));
            return 0;
        },
        typed);
    EXPECT_EQ(run.out, "Password: \n[" + std::string(512, 'a') + "][next\n]");
}

// What the child saw: the check's outcome, the echo flag afterwards and
// the state of clear_pass.
int report_after_auth(bool wipe) {
    wipe_clear_pass = wipe;
    const int result = outcome(pw_auth(right_hash(), "alice", 2, nullptr));
    termios settings{};
    tcgetattr(STDIN_FILENO, &settings);
    bool zeros = clear_pass != nullptr;
    for (size_t i = 0; zeros && i < 513; ++i) zeros = clear_pass[i] == '\0';
    std::printf("result=%d echo=%d wiped=%d clear=[%s]\n", result,
                (settings.c_lflag & ECHO) != 0 ? 1 : 0, zeros ? 1 : 0,
                clear_pass != nullptr ? clear_pass : "(null)");
    return 0;
}

bool echo_turns_off(const Terminal &terminal) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((terminal.settings().c_lflag & ECHO) != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(PwAuthTest, TerminalDoesNotEchoAndTheTypedTextIsWiped) {
    const struct {
        bool wipe;
        const char *report;
    } cases[] = {
        {true, "result=0 echo=1 wiped=1 clear=[]\r\n"},
        // The caller asked to keep the text, and wipes it itself.
        {false, "result=0 echo=1 wiped=0 clear=[right]\r\n"},
    };
    for (const auto &c : cases) {
        Terminal terminal([&] { return report_after_auth(c.wipe); });
        ASSERT_TRUE(terminal.expect("Password: ")) << terminal.screen();
        ASSERT_TRUE(echo_turns_off(terminal)) << "echo stayed on";
        terminal.type("right\r");
        EXPECT_TRUE(terminal.expect(c.report)) << terminal.screen();
        EXPECT_EQ(terminal.finish(), 0);
        EXPECT_EQ(terminal.screen(), std::string("Password: \r\n") + c.report);
    }
}

// A signal at the prompt ends the reader as it would anywhere else, and
// the terminal echoes again for whoever types next.
TEST(PwAuthTest, SignalThatEndsTheReaderGivesTheTerminalItsEchoBack) {
    const struct {
        int sig;
        const char *keys;  // null: sent by another process
    } cases[] = {{SIGINT, "\x03"}, {SIGQUIT, "\x1c"}, {SIGTERM, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        Terminal terminal([] {
            const rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            return report_after_auth(true);
        });
        ASSERT_TRUE(terminal.expect("Password: ")) << terminal.screen();
        ASSERT_TRUE(echo_turns_off(terminal)) << "echo stayed on";
        if (c.keys != nullptr)
            terminal.type(c.keys);
        else
            kill(terminal.pid(), c.sig);
        const int status = terminal.finish_wait_status();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
        EXPECT_NE(terminal.settings().c_lflag & ECHO, 0u) << "echo stayed off";
    }
}

// Runs `reader` as a shell runs a foreground job: in a process group of
// its own that holds the terminal, continued whenever it stops, each stop
// shown with the echo flag the terminal had while stopped. Its parent is
// in the same session, so the group is not orphaned and a stop is not
// discarded. The result is the job's exit status, or 128 and the signal
// that ended it.
int as_foreground_job(int (*reader)()) {
    const pid_t job = fork();
    if (job < 0) return 90;
    if (job == 0) {
        setpgid(0, 0);
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(STDIN_FILENO, getpid());
        signal(SIGTTOU, SIG_DFL);
        const int result = reader();
        std::fflush(nullptr);
        _exit(result);
    }
    for (;;) {
        int status = 0;
        if (waitpid(job, &status, WUNTRACED) != job) return 91;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        termios settings{};
        tcgetattr(STDIN_FILENO, &settings);
        std::printf("stopped echo=%d\n", (settings.c_lflag & ECHO) != 0 ? 1 : 0);
        std::fflush(stdout);
        kill(job, SIGCONT);
    }
}

// What a shell does with a job stopped at the prompt: the reader is
// stopped by ^Z, then continued.
int stop_and_continue_reader() {
    return as_foreground_job([] { return report_after_auth(true); });
}

volatile sig_atomic_t g_interrupts = 0;
void count_interrupt(int) {
    g_interrupts = g_interrupts + 1;
    [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, "caught\n", 7);
}

// A caller that handles ^C itself.
int handle_interrupt_while_reading() {
    struct sigaction counting = {};
    counting.sa_handler = count_interrupt;
    sigaction(SIGINT, &counting, nullptr);
    report_after_auth(true);
    struct sigaction after = {};
    sigaction(SIGINT, nullptr, &after);
    std::printf("interrupts=%d handler=%d\n", static_cast<int>(g_interrupts),
                after.sa_handler == count_interrupt ? 1 : 0);
    return 0;
}

// The terminal echoes while the reader is stopped and not once it reads
// on; a caller's own handler gets the signal and keeps its place.
TEST(PwAuthTest, ReaderThatLivesThroughASignalReadsOnWithoutEcho) {
    const struct {
        int (*body)();
        const char *keys;
        const char *between;
        const char *after;
    } cases[] = {
        {stop_and_continue_reader, "\x1a", "stopped echo=1\r\n", ""},
        {handle_interrupt_while_reading, "\x03", "caught\r\n", "interrupts=1 handler=1\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.between);
        Terminal terminal(c.body);
        ASSERT_TRUE(terminal.expect("Password: ")) << terminal.screen();
        ASSERT_TRUE(echo_turns_off(terminal)) << "echo stayed on";
        terminal.type(c.keys);
        ASSERT_TRUE(terminal.expect(c.between)) << terminal.screen();
        ASSERT_TRUE(echo_turns_off(terminal)) << "echo stayed on after the signal";
        terminal.type("right\r");
        EXPECT_TRUE(terminal.expect(std::string("result=0 echo=1 wiped=1 clear=[]\r\n") + c.after))
            << terminal.screen();
        EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
    }
}

// How the caller of the prompt handles ^C.
enum class Caller { kDefault, kIgnore, kHandler, kResetHandler, kInfoHandler, kJumpOut };
Caller g_caller;
sigjmp_buf g_jump;

void say(const char *text) {
    [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, text, std::strlen(text));
}

// Shows which other terminal signals wait while it runs: none, as its own
// mask is empty.
void caller_handler(int) {
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    say("handler blocked:");
    for (const int sig : {SIGQUIT, SIGTERM, SIGTSTP})
        if (sigismember(&mask, sig) == 1)
            say(sig == SIGQUIT ? " QUIT" : sig == SIGTERM ? " TERM" : " TSTP");
    say("\n");
    if (g_caller == Caller::kJumpOut) siglongjmp(g_jump, 1);
}

void caller_info_handler(int, siginfo_t *info, void *) {
    char line[64];
    std::snprintf(line, sizeof line, "handler code=%d pid=%d\n", info->si_code,
                  static_cast<int>(info->si_pid));
    say(line);
}

std::string disposition_of(int sig) {
    struct sigaction action = {};
    sigaction(sig, nullptr, &action);
    if ((action.sa_flags & SA_SIGINFO) != 0)
        return action.sa_sigaction == caller_info_handler ? "info" : "other";
    if (action.sa_handler == SIG_DFL) return "dfl";
    if (action.sa_handler == SIG_IGN) return "ign";
    if (action.sa_handler != caller_handler) return "other";
    return (action.sa_flags & SA_RESETHAND) != 0 ? "handler+reset" : "handler";
}

// The caller sets up ^C as g_caller says, asks for the password, then
// shows its dispositions and mask, and stops and continues once more.
int caller_at_prompt() {
    struct sigaction caller = {};
    sigemptyset(&caller.sa_mask);
    caller.sa_handler = g_caller == Caller::kDefault  ? SIG_DFL
                        : g_caller == Caller::kIgnore ? SIG_IGN
                                                      : caller_handler;
    if (g_caller == Caller::kResetHandler) caller.sa_flags = SA_RESETHAND;
    if (g_caller == Caller::kInfoHandler) {
        caller.sa_sigaction = caller_info_handler;
        caller.sa_flags = SA_SIGINFO;
    }
    sigaction(SIGINT, &caller, nullptr);
    sigset_t mask_before;
    sigprocmask(SIG_BLOCK, nullptr, &mask_before);
    if (sigsetjmp(g_jump, 1) == 0)
        std::printf("result=%d\n", outcome(pw_auth(right_hash(), "alice", 2, nullptr)));
    else
        std::printf("jumped\n");
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    bool same_mask = true;
    for (int sig = 1; sig < NSIG; ++sig)
        same_mask = same_mask && sigismember(&mask, sig) == sigismember(&mask_before, sig);
    std::printf("INT=%s QUIT=%s TERM=%s TSTP=%s mask=%s\n", disposition_of(SIGINT).c_str(),
                disposition_of(SIGQUIT).c_str(), disposition_of(SIGTERM).c_str(),
                disposition_of(SIGTSTP).c_str(), same_mask ? "same" : "changed");
    std::fflush(stdout);
    raise(SIGTSTP);
    termios settings{};
    tcgetattr(STDIN_FILENO, &settings);
    std::printf("echo=%d\n", (settings.c_lflag & ECHO) != 0 ? 1 : 0);
    return 0;
}

// ^C at the prompt reaches the caller's own disposition as if the prompt
// were not there: the handler sees the signal as the terminal sent it, with
// its own mask, and may reset itself or jump out. Afterwards every
// disposition and the mask are the caller's, so a later stop leaves the
// terminal echoing.
TEST(PwAuthTest, CallersDispositionTakesTheSignalAndIsLeftAsItWas) {
    const std::string later = "stopped echo=1\r\necho=1\r\n";
    const struct {
        Caller caller;
        const char *handler_saw;  // null: the reader does not read on
        const char *after;
        int status;
    } cases[] = {
        {Caller::kDefault, nullptr, "", 128 + SIGINT},
        {Caller::kIgnore, "", "result=0\r\nINT=ign QUIT=dfl TERM=dfl TSTP=dfl mask=same\r\n", 0},
        {Caller::kHandler, "handler blocked:\r\n",
         "result=0\r\nINT=handler QUIT=dfl TERM=dfl TSTP=dfl mask=same\r\n", 0},
        // Fired once, so back to the default; never armed again.
        {Caller::kResetHandler, "handler blocked:\r\n",
         "result=0\r\nINT=dfl QUIT=dfl TERM=dfl TSTP=dfl mask=same\r\n", 0},
        // Sent by the terminal: the kernel's code and no process.
        {Caller::kInfoHandler, "handler code=128 pid=0\r\n",
         "result=0\r\nINT=info QUIT=dfl TERM=dfl TSTP=dfl mask=same\r\n", 0},
        {Caller::kJumpOut, nullptr,
         "handler blocked:\r\njumped\r\nINT=handler QUIT=dfl TERM=dfl TSTP=dfl mask=same\r\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.caller));
        g_caller = c.caller;
        Terminal terminal([] { return as_foreground_job(caller_at_prompt); });
        ASSERT_TRUE(terminal.expect("Password: ")) << terminal.screen();
        ASSERT_TRUE(echo_turns_off(terminal)) << "echo stayed on";
        terminal.type("\x03");
        if (c.handler_saw != nullptr) {
            EXPECT_TRUE(terminal.expect(c.handler_saw)) << terminal.screen();
            EXPECT_TRUE(echo_turns_off(terminal)) << "echo stayed on after the signal";
            terminal.type("right\r");
        }
        if (c.status == 0) {
            EXPECT_TRUE(terminal.expect(c.after + later)) << terminal.screen();
        }
        EXPECT_EQ(terminal.finish(), c.status) << terminal.screen();
        EXPECT_NE(terminal.settings().c_lflag & ECHO, 0u) << "echo stayed off";
    }
}

}  // namespace
