// newacct end to end: the dialogue on standard input and output, and the
// argument vectors that reach the stand-ins for useradd, chage and passwd.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/paths.h"
#include "tests/newacct/dialogue.hpp"
#include "tests/support/emulation.hpp"
#include "tests/support/fixtures.hpp"

namespace newacct_test {
namespace {
using namespace tarvik::test;
using Strings = std::vector<std::string>;

// The newline at its start belongs to the prompt, so an expected text that repeats the prompt
// needs no separator of its own.
const std::string kLoginPrompt = "\nLogin to add (^C to quit): ";
// The default shown is itself refused: an empty answer takes 0 and gets kRootGroupLine, so a
// dialogue that is to reach useradd has to name a group.
const std::string kGroupPrompt = "GID [0]: ";
// Expected after the "unknown gid" and "unknown group" lines as well as for group 0 itself, but
// not after an out-of-range number, where the question follows at once.
const std::string kRootGroupLine =
    "Creation of root group users not allowed (must be done by hand)\n";
const std::string kConfirmPrompt = "\nIs this correct? [y/N]: ";

RunResult newacct(const std::string &input) {
    return run_program({bin_path("newacct")}, input);
}

// Returns the text from the first `from`, included, up to the next `to`, left out:
// between("a[b]c", "[", "]") gives "[b". The search for `to` starts past `from`, so the two may be
// equal. Without `to` the rest of the text comes back; without `from` a marker does, which then
// shows in the failed comparison.
std::string between(const std::string &text, const std::string &from, const std::string &to) {
    size_t start = text.find(from);
    if (start == std::string::npos) return "<" + from + " not found>";
    size_t end = text.find(to, start + from.size());
    return text.substr(start, end == std::string::npos ? end : end - start);
}

TEST_F(NewacctTest, WorkedExampleRunsTheThreeProgramsAndEndsWithStatusZero) {
    const Strings env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    RunResult result = run_program({bin_path("newacct")}, Answers{}.text(), &env);
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.err, "");
    // Piped input is not echoed, so what follows a prompt stands right behind it: "Calling
    // useradd" continues the line of the confirmation prompt. The command lines of useradd and
    // chage are shown, that of passwd is not.
    EXPECT_EQ(result.out,
              "\nLogin to add (^C to quit): "
              "\nEditing information for new user [alice]\n"
              "\nFull Name [alice]: "
              "GID [0]: "
              "\nIf home dir ends with a / then [alice] will be appended to it\n"
              "Home Directory [/data/local/alice]: "
              "\nShell [/system/bin/bash]: "
              "\nMin. Password Change Days [0]: "
              "Max. Password Change Days [60]: "
              "Password Warning Days [10]: "
              "Days after Password Expiry for Account Locking [0]: "
              "\nInformation for new user [alice] [alice]:\n"
              "Home directory: [/data/local/alice] Shell: [/system/bin/bash]\n"
              "GID: [1000]\n"
              "MinPass: [0] MaxPass: [60] WarnPass: [10] UserExpire: [0]\n"
              "\nIs this correct? [y/N]: "
              "Calling useradd to add new user:\n"
              "/system/bin/useradd -g 1000 -d /data/local/alice -s /system/bin/bash -c \"alice\" "
              "-m -k /system/etc/skel alice\n"
              "/system/bin/chage -m 0 -M 60 -W 10 -I 0 alice\n"
              "\nDone.\n");
    // Other tests index this vector: 2 is the group ID, 4 the home directory, 6 the shell, 8 the
    // full name and 12 the login name. The quotes around the full name in the line shown are not
    // part of the argument.
    EXPECT_EQ(
        argv_of(TARVIK_PATH_USERADD),
        (Strings{"/system/bin/useradd", "-g", "1000", "-d", "/data/local/alice", "-s",
                 "/system/bin/bash", "-c", "alice", "-m", "-k", "/system/etc/skel", "alice"}));
    // In this vector 2, 4, 6 and 8 are the minimum, maximum, warning and inactive days, and the
    // login name comes last.
    EXPECT_EQ(argv_of(TARVIK_PATH_CHAGE), (Strings{"/system/bin/chage", "-m", "0", "-M", "60", "-W",
                                                   "10", "-I", "0", "alice"}));
    EXPECT_EQ(argv_of(TARVIK_PATH_PASSWD_PROGRAM), (Strings{"/system/bin/passwd", "alice"}));
    // The programs get newacct's own environment.
    EXPECT_EQ(standin_calls(TARVIK_PATH_USERADD).front().env, environment_as_received(env));
}

TEST_F(NewacctTest, RefusalsAtStartRunNothing) {
    struct Case {
        // The whole argument vector, so that a case can put a wrapper in front of newacct or run
        // another build of it.
        Strings command;
        std::string out;
    };
    const std::vector<Case> cases = {
        // An ordinary user, whoever runs the suite.
        {{NEWACCT_DROP_PRIVILEGES, "65534", bin_path("newacct")},
         "It seems you don't have access to add a new user.  Try\n"
         "logging in as root or su root to gain super-user access.\n"},
        // A platform without group 0.
        {{NEWACCT_NO_ROOT_GROUP},
         "Error: the default group 0 does not exist on this system!\n"
         "newacct must be recompiled.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command.front());
        // More input than a pipe holds, never read: the runner must live on.
        RunResult result = run_program(c.command, Answers{}.text() + std::string(1 << 20, '\n'));
        // drop_privileges itself ends with 125 or 126 when it cannot do its work, so status 1 also
        // tells that newacct was reached and refused.
        EXPECT_EQ(result.exit_code(), 1);
        EXPECT_EQ(result.out, c.out);
        for (const auto &path : program_paths()) EXPECT_EQ(calls_of(path), 0u) << path;
    }
}

TEST_F(NewacctTest, EmptyTakenAndOverlongLoginNamesAreAskedAgain) {
    // system and u0_a5 are known only through Android's IDs, bob only from
    // the passwd file; eight characters is the most a name may have. A name
    // beginning with '-' would reach chage and passwd as an option.
    Answers answers{.login = "\nsystem\nu0_a5\nbob\nabcdefghi\n-d\nabcdefgh"};
    RunResult result = newacct(answers.text());
    EXPECT_EQ(result.exit_code(), 0);
    const std::string in_use = "That name is in use, choose another.\n";
    // Everything before the first "Full Name" is compared, which shows that each refused name
    // leads back to the login prompt alone and that no later question comes in between.
    EXPECT_EQ(result.out.substr(0, result.out.find("\nFull Name")),
              kLoginPrompt + "Empty input.\n" + kLoginPrompt + in_use + kLoginPrompt + in_use +
                  kLoginPrompt + in_use + kLoginPrompt + "Too long: at most 8 characters.\n" +
                  kLoginPrompt + "A login name may not begin with '-', choose another.\n" +
                  kLoginPrompt + "\nEditing information for new user [abcdefgh]\n");
    EXPECT_EQ(argv_of(TARVIK_PATH_USERADD).back(), "abcdefgh");
}

TEST_F(NewacctTest, RefusedGroupAnswersPrintTheirLinesAndAskAgain) {
    // The leading blank makes " 1000" a name, and an unknown one.
    Answers answers{.group = "\n0\nroot\n4242\nnosuch\n 1000\n1000abc"};
    RunResult result = newacct(answers.text());
    // Seven answers, six of them refused, give seven prompts; the last one is followed directly by
    // the home directory question. The two blanks in "unknown group  1000" are the message's own
    // and the one that begins the answer.
    EXPECT_EQ(between(result.out, kGroupPrompt, "\nIf home dir"),
              kGroupPrompt + kRootGroupLine + kGroupPrompt + kRootGroupLine + kGroupPrompt +
                  kRootGroupLine + kGroupPrompt + "unknown gid 4242\n" + kRootGroupLine +
                  kGroupPrompt + "unknown group nosuch\n" + kRootGroupLine + kGroupPrompt +
                  "unknown group  1000\n" + kRootGroupLine + kGroupPrompt);
    // The answer "1000abc" counts as the number 1000: the text after the digits is dropped, while
    // the blank before them in " 1000" was enough to make a name of it.
    EXPECT_EQ(argv_of(TARVIK_PATH_USERADD)[2], "1000");
}

TEST_F(NewacctTest, AcceptedGroupAnswersGiveTheGroupsId) {
    struct Case {
        std::string answer, gid;
    };
    // IDs above 2^31 stay unsigned all the way to useradd.
    for (const Case &c : std::vector<Case>{{"1000abc", "1000"},
                                           {"1500", "1500"},
                                           {"staff", "1500"},
                                           {"system", "1000"},
                                           {"big", "3000000000"},
                                           {"4294967294", "4294967294"}}) {
        SCOPED_TRACE(c.answer);
        // Each round needs a fresh sandbox, or the calls recorded for the answer before would
        // still be there when argv_of looks. The test framework has already called SetUp once
        // before the body, so the first round merely repeats it.
        SetUp();
        RunResult result = newacct(Answers{.group = c.answer}.text());
        // The summary and the argument are checked separately because each turns the ID into text:
        // 3000000000 printed as a signed 32-bit number would read -1294967296.
        EXPECT_NE(result.out.find("GID: [" + c.gid + "]\n"), std::string::npos);
        EXPECT_EQ(argv_of(TARVIK_PATH_USERADD)[2], c.gid);
    }
}

TEST_F(NewacctTest, HomeDirectoryAnswers) {
    struct Case {
        std::string answer, home;
    };
    // 1 + 30 = 31 characters, the longest answer the field takes.
    const std::string path31 = "/" + std::string(30, 'h');
    // 1 + 24 + 1 = 26 characters, and with the 5 of "alice" appended exactly 31, so the limit is
    // met by the joined path and not only by the answer.
    const std::string parent26 = "/" + std::string(24, 'p') + "/";
    // Only a slash at the end makes the login name be appended: "/srv/" becomes "/srv/alice",
    // while "/srv" is taken as it stands. A relative path is passed on unchanged.
    for (const Case &c : std::vector<Case>{{"", "/data/local/alice"},
                                           {"/srv/", "/srv/alice"},
                                           {"/srv", "/srv"},
                                           {"not/absolute", "not/absolute"},
                                           {path31, path31},
                                           {parent26, parent26 + "alice"}}) {
        SCOPED_TRACE(c.answer);
        SetUp();
        newacct(Answers{.home = c.answer}.text());
        EXPECT_EQ(argv_of(TARVIK_PATH_USERADD)[4], c.home);
    }
}

// A refused answer, then the one taken: the question shows again after the
// refusal, and the program gets the answer taken.
struct RefusedAnswer {
    // One field holds both answers with a newline between them, such as "2147483648\n5", so the
    // dialogue reads them as two lines and the answers after them still meet their own questions.
    Answers answers;
    // The question is the complete text printed again, including a hint or a newline before the
    // prompt, because it is matched on both sides of the refusal.
    std::string question, refusal, program;
    size_t argument;  // index into the program's argument vector
    std::string value;
};

// A failed ASSERT leaves only this function, so the caller's loop goes on with its next case. The
// caller runs SetUp first, since exactly one recorded call is expected here.
void expect_asked_again(const RefusedAnswer &c) {
    SCOPED_TRACE(c.question + c.refusal);
    RunResult result = newacct(c.answers.text());
    EXPECT_EQ(result.exit_code(), 0);
    // The three texts must be adjacent. That proves the refused answer led straight back to its
    // own question and not to the next one or to the start of the round.
    EXPECT_NE(result.out.find(c.question + c.refusal + c.question), std::string::npos);
    const auto calls = standin_calls(c.program);
    ASSERT_EQ(calls.size(), 1u);
    // Checked before the index is used, so that a vector that is too short fails the test instead
    // of being read past its end.
    ASSERT_GT(calls.front().argv.size(), c.argument);
    EXPECT_EQ(calls.front().argv[c.argument], c.value);
}

TEST_F(NewacctTest, AnswersLongerThanTheirFieldAreAskedAgain) {
    const std::string home_question =
        "\nIf home dir ends with a / then [alice] will be appended to it\n"
        "Home Directory [/data/local/alice]: ";
    const std::string too_long = "Too long: at most 31 characters.\n";
    const std::string useradd = TARVIK_PATH_USERADD;
    // The parent has 1 + 25 + 1 = 27 characters and would fit by itself; with "alice" it comes to
    // 32, one too many, which is why it gets a refusal of its own.
    const std::string long32(32, 'x'), parent27 = "/" + std::string(25, 'p') + "/";
    // The NUL case gives its length, 3, because a string built from the bare literal would end
    // after "A". In the last case an overlong confirmation is asked again and does not count as a
    // no; that useradd then runs with the login name at index 12 shows that the "y" was taken.
    const std::vector<RefusedAnswer> cases = {
        {{.full_name = long32 + "\nAnn"}, "\nFull Name [alice]: ", too_long, useradd, 8, "Ann"},
        {{.full_name = std::string("A\0B", 3) + "\nAnn"},
         "\nFull Name [alice]: ",
         "The answer may not hold a NUL byte.\n",
         useradd,
         8,
         "Ann"},
        {{.home = long32 + "\n/h"}, home_question, too_long, useradd, 4, "/h"},
        {{.home = parent27 + "\n/h/"},
         home_question,
         "Too long with [alice] appended: at most 31 characters.\n",
         useradd,
         4,
         "/h/alice"},
        {{.shell = long32 + "\n/bin/sh"},
         "\nShell [/system/bin/bash]: ",
         too_long,
         useradd,
         6,
         "/bin/sh"},
        {{.confirm = long32 + "\ny"}, kConfirmPrompt, too_long, useradd, 12, "alice"},
    };
    for (const RefusedAnswer &c : cases) {
        SetUp();
        expect_asked_again(c);
    }
}

TEST_F(NewacctTest, NumbersOutsideTheirFieldAreAskedAgain) {
    // 4294967295 is left out because all ones, (gid_t)-1, means "no ID" to calls such as
    // setresgid.
    const std::string gid_refusal = "Out of range: a group ID is at most 4294967294.\n";
    const std::string days_refusal = "Out of range: from -2147483648 to 2147483647 days.\n";
    const std::string useradd = TARVIK_PATH_USERADD, chage = TARVIK_PATH_CHAGE;
    const std::string min = "\nMin. Password Change Days [0]: ";
    const std::string max = "Max. Password Change Days [60]: ";
    const std::string warn = "Password Warning Days [10]: ";
    const std::string inactive = "Days after Password Expiry for Account Locking [0]: ";
    // The refused days lie just past a signed 32-bit field, at 2147483648 and -2147483649, or
    // would wrap: 4294967296 is 2^32 and would become 0. The twenty nines do not fit 64 bits
    // either, and the text after them does not save them. -1 is an ordinary value for the inactive
    // days.
    const std::vector<RefusedAnswer> cases = {
        // Read modulo 2^32, these were group 1000 and group "none".
        {{.group = "4294968296\n1500"}, kGroupPrompt, gid_refusal, useradd, 2, "1500"},
        {{.group = "4294967295\n1500"}, kGroupPrompt, gid_refusal, useradd, 2, "1500"},
        {{.min_days = "2147483648\n5"}, min, days_refusal, chage, 2, "5"},
        {{.max_days = "4294967296\n30"}, max, days_refusal, chage, 4, "30"},
        {{.warn_days = "-2147483649\n3"}, warn, days_refusal, chage, 6, "3"},
        {{.inactive_days = "99999999999999999999abc\n-1"}, inactive, days_refusal, chage, 8, "-1"},
    };
    for (const RefusedAnswer &c : cases) {
        SetUp();
        expect_asked_again(c);
    }
}

TEST_F(NewacctTest, PasswordAgingAnswers) {
    struct Case {
        Answers answers;
        Strings values;  // min, max, warning, inactive as passed to chage
    };
    // A maximum of "7" is one character and gives 60, but "07" is two and gives 7. Text without a
    // number reads as 0: the maximum "abc" becomes 0, whereas the warning "abc" falls back to 10
    // because a zero warning counts as no answer. Blanks before a number are skipped and text
    // after it is dropped, so "  12abc" is 12.
    const std::vector<Case> cases = {
        {{}, {"0", "60", "10", "0"}},
        // A one-character maximum keeps the default; a zero warning is none.
        {{.min_days = "5", .max_days = "7", .warn_days = "0", .inactive_days = "30"},
         {"5", "60", "10", "30"}},
        {{.min_days = "x", .max_days = "07", .warn_days = "-3", .inactive_days = "-1"},
         {"0", "7", "-3", "-1"}},
        {{.min_days = "  12abc", .max_days = "abc", .warn_days = "abc", .inactive_days = " 7"},
         {"12", "0", "10", "7"}},
        // The limits of the fields themselves are taken.
        {{.min_days = "2147483647", .max_days = "-2147483648"},
         {"2147483647", "-2147483648", "10", "0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answers.text());
        SetUp();
        RunResult result = newacct(c.answers.text());
        const Strings &v = c.values;
        // The four values are followed through three places: the summary, the chage line shown and
        // the vector chage receives. A default put in at only one of them would be noticed.
        EXPECT_NE(result.out.find("MinPass: [" + v[0] + "] MaxPass: [" + v[1] + "] WarnPass: [" +
                                  v[2] + "] UserExpire: [" + v[3] + "]\n"),
                  std::string::npos);
        EXPECT_NE(result.out.find("\n/system/bin/chage -m " + v[0] + " -M " + v[1] + " -W " + v[2] +
                                  " -I " + v[3] + " alice\n"),
                  std::string::npos);
        EXPECT_EQ(argv_of(TARVIK_PATH_CHAGE), (Strings{"/system/bin/chage", "-m", v[0], "-M", v[1],
                                                       "-W", v[2], "-I", v[3], "alice"}));
    }
}

TEST_F(NewacctTest, ConfirmationAnswers) {
    // The first character alone decides, in either case; " y" is among the refusals below because
    // it begins with a blank.
    for (const char *yes : {"y", "Y", "yes", "Yes"}) {
        SCOPED_TRACE(yes);
        SetUp();
        RunResult result = newacct(Answers{.confirm = yes}.text());
        EXPECT_EQ(result.exit_code(), 0);
        EXPECT_EQ(calls_of(TARVIK_PATH_USERADD), 1u);
    }
    // Anything else asks every question again, the login name first; only
    // the second round's answers are used.
    const Answers second{.login = "carol", .full_name = "Carol", .group = "staff", .confirm = "y"};
    for (const char *no : {"n", "N", "", " y", "no"}) {
        SCOPED_TRACE(no);
        SetUp();
        // The first round uses up its whole set of answers before the confirmation refuses it, so
        // the second set has to be complete too, starting with the login name.
        RunResult result = newacct(Answers{.confirm = no}.text() + second.text());
        EXPECT_EQ(result.exit_code(), 0);
        // Cuts off the first round, so that the next "\nFull Name" found is the second round's.
        std::string rest = result.out.substr(result.out.find(kConfirmPrompt));
        EXPECT_EQ(rest.substr(0, rest.find("\nFull Name")),
                  kConfirmPrompt + "\nUser [alice] not added\n" + kLoginPrompt +
                      "\nEditing information for new user [carol]\n");
        // The home directory default follows the new login name, and nothing of alice's round is
        // left in the vector.
        EXPECT_EQ(
            argv_of(TARVIK_PATH_USERADD),
            (Strings{"/system/bin/useradd", "-g", "1500", "-d", "/data/local/carol", "-s",
                     "/system/bin/bash", "-c", "Carol", "-m", "-k", "/system/etc/skel", "carol"}));
    }
}

TEST_F(NewacctTest, FailingProgramsAreReportedAndTheRestStillRuns) {
    struct Case {
        std::string failing;
        std::string message;
    };
    // The empty message means that a failing passwd changes nothing in the output.
    const std::vector<Case> cases = {
        {TARVIK_PATH_USERADD, "User add failed!\n"},
        {TARVIK_PATH_CHAGE, "There was an error setting password expire values\n"},
        {TARVIK_PATH_PASSWD_PROGRAM, ""},
    };
    const std::string chage_line = "/system/bin/chage -m 0 -M 60 -W 10 -I 0 alice\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failing);
        SetUp();
        install_standin(c.failing, 1);
        RunResult result = newacct(Answers{}.text());
        EXPECT_EQ(result.exit_code(), 0);
        std::string tail = result.out.substr(result.out.find("-k /system/etc/skel alice\n"));
        bool useradd = c.failing == TARVIK_PATH_USERADD, chage = c.failing == TARVIK_PATH_CHAGE;
        // The message of useradd stands before the chage line and that of chage after it, so the
        // place of the text shows when the failure was noticed. "Done." and status 0 come in every
        // case.
        EXPECT_EQ(tail, "-k /system/etc/skel alice\n" + (useradd ? c.message : "") + chage_line +
                            (chage ? c.message : "") + "\nDone.\n");
        EXPECT_EQ(argv_of(TARVIK_PATH_CHAGE).back(), "alice");
        EXPECT_EQ(argv_of(TARVIK_PATH_PASSWD_PROGRAM).back(), "alice");
    }
}

TEST_F(NewacctTest, UseraddThatCannotBeStartedCountsAsFailed) {
    // With the file gone there is no exit status of useradd to look at; the failure to start it
    // has to lead to the same message, and chage and passwd still run.
    std::remove(TARVIK_PATH_USERADD);
    RunResult result = newacct(Answers{}.text());
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_NE(result.out.find("alice\nUser add failed!\n/system/bin/chage"), std::string::npos);
    EXPECT_EQ(calls_of(TARVIK_PATH_CHAGE), 1u);
    EXPECT_EQ(calls_of(TARVIK_PATH_PASSWD_PROGRAM), 1u);
}

TEST_F(NewacctTest, EndOfInputCreatesNothing) {
    // Input ending before each answer of a round, after a refused login name,
    // and in the second round after the summary was refused.
    std::string all = Answers{}.text();
    Strings inputs = {"\n", "system\n", "abcdefghi\n", Answers{.confirm = "n"}.text()};
    // Takes the text up to each line's start: with "alice\n" as the first line, cut is 0 and then
    // 6, giving "" and "alice\n". The loop stops when cut reaches the size, so the complete text
    // is not among the inputs. This needs a text that ends in a newline: otherwise find gives
    // npos, npos + 1 is 0, and the loop starts over.
    for (size_t cut = 0; cut < all.size(); cut = all.find('\n', cut) + 1)
        inputs.push_back(all.substr(0, cut));
    for (const std::string &input : inputs) {
        SCOPED_TRACE(input);
        SetUp();
        RunResult result = newacct(input);
        EXPECT_EQ(result.exit_code(), 1);
        // Keeps the subtraction below from wrapping around when the output is shorter than three
        // characters.
        ASSERT_GE(result.out.size(), 3u);
        // Every prompt ends in ": ", and newacct adds a newline when the input is over, so the
        // output ends with the unanswered question on a finished line.
        EXPECT_EQ(result.out.substr(result.out.size() - 3), ": \n");
        for (const auto &path : program_paths()) EXPECT_EQ(calls_of(path), 0u) << path;
    }
}

TEST_F(NewacctTest, LastAnswerWithoutNewlineStillCounts) {
    std::string input = Answers{}.text();
    // The final "y" is now ended by the end of input. Characters read before it still make an
    // answer; only an end with nothing before it stops the dialogue.
    input.pop_back();
    RunResult result = newacct(input);
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(calls_of(TARVIK_PATH_USERADD), 1u);
}

TEST_F(NewacctTest, AnswersNeverReachAShell) {
    // The quote after x would close the quoted -c text of the line shown, if a shell were to read
    // that line, and the touch after it would leave a file behind. With 30 characters the name
    // still fits its field.
    const std::string full_name = "x\"; touch /pwned; $(id) `id` #";
    Answers answers{.login = "a;b|c&d",
                    .full_name = full_name,
                    .home = "/h $HOME *",
                    .shell = "/bin/sh -c 'id' > /x"};
    RunResult result = newacct(answers.text());
    EXPECT_EQ(result.exit_code(), 0);
    // The line shown is the plain text; what runs gets each answer whole.
    EXPECT_NE(result.out.find("/system/bin/useradd -g 1000 -d /h $HOME * -s /bin/sh -c 'id' > /x "
                              "-c \"" +
                              full_name + "\" -m -k /system/etc/skel a;b|c&d\n"),
              std::string::npos);
    // Thirteen arguments, as many as for ordinary answers: blanks, quotes and operators neither
    // split an argument nor add one.
    EXPECT_EQ(argv_of(TARVIK_PATH_USERADD),
              (Strings{"/system/bin/useradd", "-g", "1000", "-d", "/h $HOME *", "-s",
                       "/bin/sh -c 'id' > /x", "-c", full_name, "-m", "-k", "/system/etc/skel",
                       "a;b|c&d"}));
    EXPECT_EQ(argv_of(TARVIK_PATH_CHAGE).back(), "a;b|c&d");
    EXPECT_EQ(argv_of(TARVIK_PATH_PASSWD_PROGRAM), (Strings{"/system/bin/passwd", "a;b|c&d"}));
    // The trace the command inside the full name would leave if any step had passed the text to a
    // shell.
    EXPECT_FALSE(file_exists("/pwned"));
}

}  // namespace
}  // namespace newacct_test
