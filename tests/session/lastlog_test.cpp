// The last-login file, the login records of a session and the history
// file, checked byte by byte against the device's record layout.
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "platform/login_records.hpp"
#include "tarvik/paths.h"
#include "tarvik/session.h"
#include "tests/session/child.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/terminal.hpp"

namespace {

using tarvik::test::file_exists;
using tarvik::test::read_file;
using tarvik::test::write_file;

// Assembles eight bytes with the least significant first, whatever the host's byte order: e8 03
// followed by six zero bytes gives 1000. The caller must make sure that offset + 8 stays within
// the string.
int64_t get_i64(const std::string &bytes, size_t offset) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i)
        value |= uint64_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
    return static_cast<int64_t>(value);
}

// The text must not be longer than size: the unsigned subtraction would wrap to a huge count and
// the string constructor would throw.
std::string padded(const std::string &text, size_t size) {
    return text + std::string(size - text.size(), '\0');
}

// Copies the whole object, gaps between fields included, so a comparison also covers bytes that no
// field owns.
std::string bytes_of(const tarvik_utmp &record) {
    return std::string(reinterpret_cast<const char *>(&record), sizeof record);
}

class LastlogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        tarvik::test::reset_sandbox();
    }
    // Records set through set_login_records outlive the fixture object, so they are cleared here
    // to keep one test's records out of the next.
    void TearDown() override { tarvik::platform::clear_login_records(); }
    // Everything but the UID stays zero, so the name and the other strings are null pointers.
    passwd user_with(uid_t uid) {
        passwd pw = {};
        pw.pw_uid = uid;
        return pw;
    }
};

TEST_F(LastlogTest, RecordIsWrittenAtItsOffsetAfterAZeroGap) {
    // dolastlog does not create the file, so an empty one has to be there first.
    write_file(TARVIK_PATH_LASTLOG, "");
    // UID 0 goes first and makes the file 296 bytes long. UID 1000 then writes at 1000 * 296 =
    // 296000, which leaves 999 untouched records in between and a file of 296296 bytes.
    for (const uid_t uid : {0u, 1000u}) {
        const passwd pw = user_with(uid);
        tarvik_lastlog previous;
        // The 0xff fill proves that the call itself zeroes the result when the user has no earlier
        // record.
        std::memset(&previous, 0xff, sizeof previous);
        const int64_t before = time(nullptr);
        dolastlog(&previous, &pw, "tty3", "example.org");
        const int64_t after = time(nullptr);

        const tarvik_lastlog zero = {};
        EXPECT_EQ(std::memcmp(&previous, &zero, sizeof zero), 0) << uid;
        const std::string file = read_file(TARVIK_PATH_LASTLOG);
        ASSERT_EQ(file.size(), (uid + 1) * 296) << uid;
        if (uid == 1000) {
            EXPECT_EQ(file.substr(296, 999 * 296), std::string(999 * 296, '\0'));
        }
        const std::string rec = file.substr(uid * 296);
        const int64_t when = get_i64(rec, 0);
        EXPECT_GE(when, before);
        EXPECT_LE(when, after);
        // After the 8-byte time come 32 bytes of line and 256 of host, 296 in all, each filled up
        // with zeros.
        EXPECT_EQ(rec.substr(8), padded("tty3", 32) + padded("example.org", 256)) << uid;
    }
}

TEST_F(LastlogTest, PreviousRecordIsHandedBackAndLongFieldsAreCut) {
    write_file(TARVIK_PATH_LASTLOG, "");
    const passwd pw = user_with(4);
    // A null first argument is accepted when the old record is not wanted. This entry is what the
    // second call must hand back.
    dolastlog(nullptr, &pw, "tty1", "first");
    const std::string long_line(40, 'l');
    const std::string long_host(300, 'h');
    tarvik_lastlog previous;
    dolastlog(&previous, &pw, long_line.c_str(), long_host.c_str());
    EXPECT_STREQ(previous.ll_line, "tty1");
    EXPECT_STREQ(previous.ll_host, "first");
    const std::string rec = read_file(TARVIK_PATH_LASTLOG).substr(4 * 296);
    // Both fields give up their last byte to a terminator, so 40 characters become 31 and 300
    // become 255.
    EXPECT_EQ(rec.substr(8), std::string(31, 'l') + '\0' + std::string(255, 'h') + '\0');
}

// A high UID's record lies past a small file-size limit: the write fails,
// is logged, and the login program lives on.
TEST_F(LastlogTest, WritesPastTheFileSizeLimitAreLoggedNotFatal) {
    write_file(TARVIK_PATH_LASTLOG, "");
    // The history file is already longer than the 1024-byte limit, so appending to it must fail
    // too. Record 42 would start at 42 * 296 = 12432.
    write_file(TARVIK_PATH_WTMP, std::string(2048, 'x'));
    const auto run = tarvik::test::run_logged_under_file_size_limit(1024, [this] {
        const passwd pw = user_with(42);
        dolastlog(nullptr, &pw, "tty1", "");
        tarvik_utmp *ut = prepare_utmp("alice", "tty1", nullptr, nullptr);
        setutmp(ut);
        std::free(ut);
    });
    // Exceeding the limit raises SIGXFSZ, which by default kills the process; status 0 shows that
    // it did not.
    EXPECT_EQ(run.status, 0);
    // The comparison is exact, so the failed history append must not log a message of its own.
    EXPECT_EQ(run.syslog, std::to_string(LOG_WARNING) +
                              " Can't write lastlog entry for UID 42 in " TARVIK_PATH_LASTLOG
                              ".\n");
    EXPECT_EQ(read_file(TARVIK_PATH_LASTLOG), "");
    EXPECT_EQ(read_file(TARVIK_PATH_WTMP), std::string(2048, 'x'));
}

TEST_F(LastlogTest, MissingFilesAreNeverCreated) {
    const passwd pw = user_with(1);
    dolastlog(nullptr, &pw, "tty1", "");
    tarvik_utmp *ut = prepare_utmp("alice", "tty1", nullptr, nullptr);
    EXPECT_EQ(setutmp(ut), 1);  // the device has no login-record database
    std::free(ut);
    EXPECT_FALSE(file_exists(TARVIK_PATH_LASTLOG));
    EXPECT_FALSE(file_exists(TARVIK_PATH_WTMP));
}

TEST_F(LastlogTest, PreparedRecordHasTheDeviceLayout) {
    tarvik_utmp *ut = prepare_utmp("alice", "/dev/tty3", "example.org", nullptr);
    const std::string bytes = bytes_of(*ut);
    // Starting from zeros means that any byte not set below, padding and unused tail included,
    // must be zero in the record.
    std::string expected(400, '\0');
    expected[0] = 7;  // USER_PROCESS
    const uint32_t pid = static_cast<uint32_t>(getpid());
    std::memcpy(&expected[4], &pid, 4);
    expected.replace(8, 4, "tty3");
    // The identifier is what follows the first three characters of the line once "/dev/" is gone:
    // "tty3" gives "3".
    expected.replace(40, 1, "3");
    expected.replace(44, 5, "alice");
    expected.replace(76, 11, "example.org");
    const int64_t sid = getsid(0);
    std::memcpy(&expected[336], &sid, 8);
    // The time is the one moment the test cannot know: take it as stored.
    expected.replace(344, 16, bytes.substr(344, 16));
    EXPECT_EQ(bytes, expected);
    EXPECT_NEAR(get_i64(bytes, 344), time(nullptr), 5);
    std::free(ut);
}

TEST_F(LastlogTest, PreparedIdentifierAndHost) {
    tarvik_utmp current = {};
    // Four characters fill the field with no terminator, which is why the check below bounds its
    // length with strnlen. The identifier comes from this record when one is passed, but its host
    // is used only if the host argument is empty.
    std::memcpy(current.ut_id, "ab12", 4);
    std::memcpy(current.ut_host, "from.example", 12);
    const struct {
        const char *line, *host;
        const tarvik_utmp *ut;
        const char *id, *host_stored;
    } cases[] = {
        {"/dev/tty3", nullptr, nullptr, "3", ""},
        {"pts/7", "", nullptr, "/7", ""},
        {"pts/17", "", nullptr, "/17", ""},
        {"tty", nullptr, nullptr, "", ""},
        {"t", nullptr, nullptr, "", ""},
        {"", nullptr, nullptr, "", ""},
        {"pts/7", "", &current, "ab12", "from.example"},
        {"pts/7", "given", &current, "ab12", "given"},
    };
    for (const auto &c : cases) {
        // An exact-size copy, so that reading past the line's end shows.
        const size_t size = std::strlen(c.line) + 1;
        char *line = static_cast<char *>(std::malloc(size));
        std::memcpy(line, c.line, size);
        tarvik_utmp *ut = prepare_utmp("bob", line, c.host, c.ut);
        EXPECT_EQ(std::string(ut->ut_id, strnlen(ut->ut_id, 4)), c.id) << c.line;
        EXPECT_EQ(bytes_of(*ut).substr(76, 256), padded(c.host_stored, 256)) << c.line;
        std::free(ut);
        std::free(line);
    }
}

TEST_F(LastlogTest, FullLengthUserNameFillsTheFieldWithoutTerminator) {
    const std::string name(40, 'n');
    tarvik_utmp *ut = prepare_utmp(name.c_str(), "tty1", nullptr, nullptr);
    // The field covers bytes 44 to 75. The 33rd byte is the first of the empty host, so a zero
    // there shows that nothing spilled over.
    EXPECT_EQ(bytes_of(*ut).substr(44, 33), std::string(32, 'n') + '\0');
    std::free(ut);
}

TEST_F(LastlogTest, NullNameOrLineStopsTheProgram) {
    // Each death test runs its statement in a child process, so the test program itself survives.
    EXPECT_DEATH(prepare_utmp(nullptr, "tty1", nullptr, nullptr), "NULL != name");
    EXPECT_DEATH(prepare_utmp("bob", nullptr, nullptr, nullptr), "NULL != line");
    EXPECT_DEATH(setutmp(nullptr), "NULL != ut");
}

TEST_F(LastlogTest, SetutmpAppendsToHistoryWhetherOrNotTheDatabaseTakesIt) {
    write_file(TARVIK_PATH_WTMP, "");
    tarvik_utmp *ut = prepare_utmp("alice", "tty1", nullptr, nullptr);
    EXPECT_EQ(setutmp(ut), 1);
    // An empty list still counts as a database, which turns the result from 1 to 0; the history
    // gets its copy both times.
    tarvik::platform::set_login_records({});
    EXPECT_EQ(setutmp(ut), 0);
    EXPECT_EQ(read_file(TARVIK_PATH_WTMP), bytes_of(*ut) + bytes_of(*ut));
    std::free(ut);
}

tarvik_utmp record(pid_t pid, short type, const char *id, const std::string &line) {
    tarvik_utmp r = {};
    r.ut_pid = pid;
    r.ut_type = type;
    std::strncpy(r.ut_id, id, sizeof r.ut_id);
    // A line of 32 bytes or more is cut to the field and leaves no terminator.
    std::memcpy(r.ut_line, line.data(), std::min(line.size(), sizeof r.ut_line));
    return r;
}

// Run on a terminal: 0 when only the record of this process, with an
// identifier, of a login type and on this terminal is taken.
int find_current() {
    // Standard input must be a terminal here, because ttyname returns null otherwise.
    const std::string tty = ttyname(STDIN_FILENO);
    const std::string line = tty.substr(5);  // without "/dev/"
    const pid_t me = getpid();
    // A line filling the field without terminator that begins like ours.
    const std::string full(line + std::string(32, 'x'));
    // The records before "e" each fail one condition. "e" stores the full device path and must
    // still match; "f" would match as well, so the order also shows that the first fit wins.
    tarvik::platform::set_login_records({
        record(me + 1, USER_PROCESS, "a", line),
        record(me, USER_PROCESS, "", line),
        record(me, 8, "b", line),
        record(me, LOGIN_PROCESS, "c", "tty999"),
        record(me, LOGIN_PROCESS, "d", full),
        record(me, LOGIN_PROCESS, "e", tty),
        record(me, USER_PROCESS, "f", line),
    });
    tarvik_utmp *found = get_current_utmp();
    const bool right = found != nullptr && found->ut_id[0] == 'e';
    std::free(found);
    return right ? 0 : 1;
}

TEST_F(LastlogTest, CurrentRecordIsThisProcessOnThisTerminal) {
    tarvik::test::Terminal terminal(find_current);
    EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
}

TEST_F(LastlogTest, CurrentRecordWithoutATerminalEndsTheProgram) {
    const auto result = tarvik::test::run_in_child([] {
        // The record must carry this process's PID and a login type, or the terminal would never
        // be looked up.
        tarvik::platform::set_login_records({record(getpid(), USER_PROCESS, "a", "tty1")});
        std::free(get_current_utmp());
        return 0;
    });
    EXPECT_EQ(result.exit_code(), 1);
    EXPECT_EQ(result.out, "Unable to determine your tty name.\n");

    // Records that are not this process's never need the terminal.
    tarvik::platform::set_login_records(
        {record(getpid() + 1, USER_PROCESS, "a", "tty1"), record(getpid(), 1, "a", "tty1")});
    // This call runs in the test process itself, so asking for the terminal too early could end
    // the whole program.
    EXPECT_EQ(get_current_utmp(), nullptr);
}

}  // namespace
