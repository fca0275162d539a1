// Choice of the UID or GID of a new account: on a database the test holds
// open with entries not yet written, with the platform's own lookups
// answering for Android's fixed IDs and for the sandbox's account files.
#include <fcntl.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log_sink.hpp"
#include "tarvik/getdef.h"
#include "tarvik/hostdb.h"
#include "tarvik/identity.h"
#include "tarvik/paths.h"
#include "tests/support/fixtures.hpp"
#include "tests/support/settings.hpp"

using namespace tarvik::test;

namespace {

// The sink is a plain function and cannot capture, so the messages land in this global. Each is
// kept as priority and text: LOG_WARNING, which is 4, gives a string that starts with "4 ".
std::vector<std::string> g_syslog;
void record_syslog(int priority, const char *text) {
    g_syslog.push_back(std::to_string(priority) + " " + text);
}

// Put in the result before a search. No scenario expects this ID, so finding it afterwards shows
// that a failed search stored nothing.
constexpr unsigned long kUntouched = 4242;

struct Outcome {
    int result;
    unsigned long id;
    std::string log;
};

// The twins differ only in names: each test runs on both.
struct Kind {
    const char *letter;  // "U" or "G", as settings and messages spell it
    const char *default_path;
    const char *platform_path;
    const char *vendor_path;  // the vendor partition's account file
    int (*setdbname)(const char *);
    int (*lock)();
    int (*open)(int);
    int (*close)();
    int (*unlock)();
    std::string (*line)(const std::string &name, uint32_t id);
    bool (*add_unwritten)(uint32_t id);
    Outcome (*find)(bool system, const std::optional<uint32_t> &preferred);
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Kind's namespace; without
// it a failure would print the parameter as raw bytes.
void PrintTo(const Kind &kind, std::ostream *out) {
    *out << kind.letter << "IDs";
}

template <typename Id, int (*Find)(bool, Id *, const Id *)>
Outcome find(bool system, const std::optional<uint32_t> &preferred) {
    Id id = kUntouched;
    const Id wanted = preferred.value_or(0);
    LogCapture log;
    // No preference is a null pointer, not 0: a preferred ID of 0 is a request of its own, and one
    // scenario makes it.
    int result = Find(system, &id, preferred ? &wanted : nullptr);
    return {result, id, log.text()};
}

std::string passwd_line(const std::string &name, uint32_t id) {
    return name + ":x:" + std::to_string(id) + ":" + std::to_string(id) + "::/:/bin/sh\n";
}
std::string group_line(const std::string &name, uint32_t id) {
    return name + ":x:" + std::to_string(id) + ":\n";
}

bool add_unwritten_user(uint32_t id) {
    char name[] = "pending", password[] = "x", gecos[] = "", home[] = "/", shell[] = "/bin/sh";
    const passwd pw = {name, password, id, id, gecos, home, shell};
    return pw_update(&pw) == 1;
}
bool add_unwritten_group(uint32_t id) {
    char name[] = "pending", password[] = "x";
    char *members[] = {nullptr};
    const group gr = {name, password, id, members};
    return gr_update(&gr) == 1;
}

// The values follow the order of Kind's fields. The first two paths are equal but serve different
// ends: one is restored as the database's name, the other is where a test writes accounts for the
// platform's lookups.
const Kind kUids{"U",
                 TARVIK_PATH_PASSWD,
                 TARVIK_PATH_PASSWD,
                 TARVIK_PATH_VENDOR_PASSWD,
                 pw_setdbname,
                 pw_lock,
                 pw_open,
                 pw_close,
                 pw_unlock,
                 passwd_line,
                 add_unwritten_user,
                 find<uid_t, find_new_uid>};
const Kind kGids{"G",
                 TARVIK_PATH_GROUP,
                 TARVIK_PATH_GROUP,
                 TARVIK_PATH_VENDOR_GROUP,
                 gr_setdbname,
                 gr_lock,
                 gr_open,
                 gr_close,
                 gr_unlock,
                 group_line,
                 add_unwritten_group,
                 find<gid_t, find_new_gid>};

// Settings, messages and log texts are written for UIDs; the GID twin reads
// them with the letter changed.
std::string for_kind(std::string text, const Kind &kind) {
    // Stepping over the three letters matters for the UID twin, where the text stays unchanged and
    // the same match would be found forever. For the other twin SYS_UID_MIN becomes SYS_GID_MIN.
    for (size_t at = 0; (at = text.find("UID", at)) != std::string::npos; at += 3)
        text[at] = kind.letter[0];
    return text;
}

struct Scenario {
    const char *what;
    std::vector<std::pair<std::string, std::string>> settings;
    bool system;
    std::vector<uint32_t> in_file;    // written in the database's file
    std::vector<uint32_t> unwritten;  // added to the open database only
    std::optional<uint32_t> preferred;
    std::optional<uint32_t> chosen;  // none: the search fails
};

class NewIdsTest : public ::testing::TestWithParam<Kind> {
  protected:
    TempDir dir;
    // Built from dir, so it must be declared after it. The file is not the platform's, which keeps
    // the database's entries apart from those that only the platform's lookups know.
    std::string db_path = dir / "accounts";
    tarvik::platform::SyslogSink saved = tarvik::platform::set_syslog_sink(record_syslog);

    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        g_syslog.clear();
        GetParam().setdbname(db_path.c_str());
    }
    void TearDown() override {
        tarvik::platform::set_syslog_sink(saved);
        GetParam().setdbname(GetParam().default_path);
    }

    static std::string settings_text(
        const std::vector<std::pair<std::string, std::string>> &settings) {
        std::string text;
        for (const auto &[key, value] : settings)
            text += for_kind(key, GetParam()) + " " + value + "\n";
        return text;
    }

    // Searches with the database locked and open, as an account program
    // would, and with the scenario's entries still unwritten.
    Outcome run(const Scenario &s) {
        ScopedSettings settings(settings_text(s.settings));
        std::string text;
        for (uint32_t id : s.in_file) text += GetParam().line("user" + std::to_string(id), id);
        write_file(db_path, text);
        const Kind &kind = GetParam();
        // EXPECT, not ASSERT: this function returns a value, which ASSERT does not allow, and the
        // unlock below must run whatever fails. The lock comes first because the database is
        // opened for writing.
        EXPECT_EQ(kind.lock(), 1);
        EXPECT_EQ(kind.open(O_RDWR), 1);
        for (uint32_t id : s.unwritten) EXPECT_TRUE(kind.add_unwritten(id));
        Outcome outcome = kind.find(s.system, s.preferred);
        EXPECT_EQ(kind.close(), 1);
        EXPECT_EQ(kind.unlock(), 1);
        return outcome;
    }

    void expect(const Scenario &s) {
        SCOPED_TRACE(s.what);
        g_syslog.clear();
        Outcome got = run(s);
        if (s.chosen) {
            EXPECT_EQ(got.result, 0);
            EXPECT_EQ(got.id, *s.chosen);
            EXPECT_EQ(got.log, "");
            EXPECT_TRUE(g_syslog.empty());
            return;
        }
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.id, kUntouched);
        EXPECT_EQ(got.log, for_kind("tarvik-test: Can't get unique UID (no more available UIDs)\n",
                                    GetParam()));
        EXPECT_EQ(g_syslog,
                  std::vector<std::string>{for_kind(
                      std::to_string(LOG_WARNING) + " no more available UIDs on the system",
                      GetParam())});
    }
};

// Ordinary accounts in 6000-9000 and system accounts in 101-999: Android
// has no fixed or OEM IDs there (its OEM IDs end at 5999), so only the
// scenario's own IDs are in use.
const std::vector<std::pair<std::string, std::string>> kOrdinary = {{"UID_MIN", "6000"},
                                                                    {"UID_MAX", "9000"}};

TEST_P(NewIdsTest, SearchesAboveOrBelowTheUsedIds) {
    // An ordinary search takes the highest used ID in the range plus one. Past the maximum it
    // starts again at the minimum and takes the first free ID: with 6000 and 9000 used, 9001 is
    // out and 6001 is chosen. A system search mirrors this: the lowest minus one, then down from
    // the maximum, so 101 leads to 100, which is too low, and then to 999.
    const Scenario scenarios[] = {
        {"next above the highest", kOrdinary, false, {6000, 6001}, {}, {}, 6002},
        {"a gap is not filled", kOrdinary, false, {6000, 6005}, {}, {}, 6006},
        {"maximum in use: from the minimum", kOrdinary, false, {6000, 9000}, {}, {}, 6001},
        {"empty database: the minimum", kOrdinary, false, {}, {}, {}, 6000},
        {"IDs outside the range are ignored", kOrdinary, false, {100, 20000}, {}, {}, 6000},
        {"unwritten entries count", kOrdinary, false, {6000}, {6001, 6002}, {}, 6003},
        {"system: below the lowest", {}, true, {999, 998}, {}, {}, 997},
        {"system minimum in use: from the maximum", {}, true, {101}, {}, {}, 999},
        {"system, empty: the maximum", {}, true, {}, {}, {}, 999},
        {"system maximum from UID_MIN", {{"UID_MIN", "500"}}, true, {}, {}, {}, 499},
        {"one-ID range", {{"UID_MIN", "6000"}, {"UID_MAX", "6000"}}, false, {}, {}, {}, 6000},
        {"one-ID system range",
         {{"SYS_UID_MIN", "150"}, {"SYS_UID_MAX", "150"}},
         true,
         {},
         {},
         {},
         150},
        {"full ordinary range",
         {{"UID_MIN", "6000"}, {"UID_MAX", "6002"}},
         false,
         {6000, 6001, 6002},
         {},
         {},
         std::nullopt},
        {"full system range",
         {{"SYS_UID_MIN", "101"}, {"SYS_UID_MAX", "103"}},
         true,
         {101, 102},
         {103},
         {},
         std::nullopt},
    };
    for (const Scenario &s : scenarios) expect(s);
}

TEST_P(NewIdsTest, PreferredIdTakenOnlyWhenFree) {
    // An unusable preference is no error; the search runs as if none were given. The lower limit
    // differs: a system account may have 50 although its range starts at 101, an ordinary one may
    // not go below UID_MIN. 7000, held by an unwritten entry, is also the highest used ID, hence
    // 7001.
    const Scenario scenarios[] = {
        {"free preferred", kOrdinary, false, {6000}, {}, 7777, 7777},
        {"system preferred below the automatic range", {}, true, {}, {}, 50, 50},
        {"ordinary preferred below the range", kOrdinary, false, {}, {}, 50, 6000},
        {"system preferred 0", {}, true, {}, {}, 0, 999},
        {"preferred held by an unwritten entry", kOrdinary, false, {6000}, {7000}, 7000, 7001},
        {"preferred in the file", kOrdinary, false, {6000, 6001}, {}, 6000, 6002},
        {"preferred above the range", kOrdinary, false, {}, {}, 9001, 6000},
        {"preferred that is no ID",
         {{"UID_MIN", "6000"}, {"UID_MAX", "4294967295"}},
         false,
         {},
         {},
         4294967295,
         6000},
    };
    for (const Scenario &s : scenarios) expect(s);
}

TEST_P(NewIdsTest, IdsTheSystemKnowsAreInUse) {
    // Android's fixed IDs from 1000 sit just above the defaults' minimum,
    // with a gap at 1022 that the device no longer uses; its OEM IDs are in
    // use too.
    expect({"Android's IDs", {}, false, {1000, 1001}, {}, {}, 1022});
    expect({"Android's OEM IDs", {{"UID_MIN", "5990"}}, false, {}, {}, {}, 6000});
    write_file(GetParam().platform_path, GetParam().line("platform", 6002));
    // Only the platform knows 6002. The search arrives there from 6001, finds it taken and moves
    // on.
    expect({"the platform's files", kOrdinary, false, {6000, 6001}, {}, {}, 6003});
    // With an empty database the search starts at the minimum: the platform's IDs are skipped when
    // met but do not move the start, so 6000 is chosen and not 6003.
    expect({"preferred known to the platform", kOrdinary, false, {}, {}, 6002, 6000});
}

// The device reads the vendor partition's accounts too, and reads file IDs
// with strtoul ("0x1771" is 6001): IDs it gives an account are in use,
// while a vendor line without the partition's prefix is no account.
TEST_P(NewIdsTest, IdsOfOtherPartitionsAndHexIdsAreInUse) {
    std::string hex = GetParam().line("system_hex", 6001);
    // A passwd line holds the ID twice, as UID and GID, and a group line once, so the loop runs
    // until none is left. It ends because the replacement does not contain 6001.
    for (size_t at; (at = hex.find("6001")) != std::string::npos;) hex.replace(at, 4, "0x1771");
    write_file(GetParam().platform_path, hex);
    make_dirs(std::filesystem::path(GetParam().vendor_path).parent_path());
    write_file(GetParam().vendor_path,
               GetParam().line("vendor_x", 6002) + GetParam().line("unprefixed", 6003));
    // From 6000 on, 6001 is taken by the hex line and 6002 by the vendor's. 6003 is free, because
    // the line that names it lacks the prefix.
    expect({"after the database's", kOrdinary, false, {6000}, {}, {}, 6003});
    expect({"preferred", kOrdinary, false, {6000}, {}, 6002, 6003});
    expect({"preferred hex", kOrdinary, false, {6000}, {}, 6001, 6003});
}

TEST_P(NewIdsTest, SearchesEndAtTheEdgesOfTheIdSpace) {
    // 0 is root and 4294967295 is no ID: neither is handed out, and neither
    // search runs past it.
    expect({"down to 0",
            {{"SYS_UID_MIN", "0"}, {"SYS_UID_MAX", "3"}},
            true,
            {1, 2, 3},
            {},
            {},
            std::nullopt});
    // The next ID after the highest would be 4294967295, and one more would wrap to 0. The restart
    // at the minimum finds all five used.
    expect({"up to the last 32-bit ID",
            {{"UID_MIN", "4294967290"}, {"UID_MAX", "4294967295"}},
            false,
            {4294967290, 4294967291, 4294967292, 4294967293, 4294967294},
            {},
            {},
            std::nullopt});
    expect({"up from the top",
            {{"UID_MIN", "4294967290"}, {"UID_MAX", "4294967295"}},
            false,
            {4294967294},
            {},
            {},
            4294967290});
}

TEST_P(NewIdsTest, InvalidRangesAreRefused) {
    // Without SYS_UID_MAX the system maximum is UID_MIN - 1, so a UID_MIN of 101 gives 100, below
    // the minimum of 101. UID_MIN thus takes part in a system range, and the message names it too.
    struct Case {
        std::vector<std::pair<std::string, std::string>> settings;
        bool system;
        const char *message;
    } cases[] = {
        {{{"UID_MIN", "2000"}, {"UID_MAX", "1000"}},
         false,
         "tarvik-test: Invalid configuration: UID_MIN (2000), UID_MAX (1000)\n"},
        {{{"SYS_UID_MIN", "500"}, {"SYS_UID_MAX", "400"}},
         true,
         "tarvik-test: Invalid configuration: SYS_UID_MIN (500), UID_MIN (1000), SYS_UID_MAX "
         "(400)\n"},
        {{{"SYS_UID_MIN", "101"}, {"UID_MIN", "101"}},
         true,
         "tarvik-test: Invalid configuration: SYS_UID_MIN (101), UID_MIN (101), SYS_UID_MAX "
         "(100)\n"},
    };
    for (const Case &c : cases) {
        // A preferred ID is given to show that a bad range is refused before the preference
        // counts.
        Outcome got = run({"invalid", c.settings, c.system, {}, {}, 5000, {}});
        EXPECT_EQ(got.result, -1);
        EXPECT_EQ(got.id, kUntouched);
        EXPECT_EQ(got.log, for_kind(c.message, GetParam()));
    }
    EXPECT_TRUE(g_syslog.empty());
}

// The used IDs are kept per database entry, not per ID of the range: a
// range of all 32-bit IDs must fit in a small address space.
TEST_P(NewIdsTest, MemoryFollowsTheDatabaseNotTheRange) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves far more address space than the limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the address sanitizer reserves far more address space than the limit";
#endif
#endif
    ScopedSettings settings(settings_text({{"UID_MIN", "5000"}, {"UID_MAX", "4294967294"}}));
    write_file(db_path, GetParam().line("low", 5000) + GetParam().line("high", 4294967000));
    // The limit applies to a whole process and would starve the later tests, so it is set in a
    // child. One bit for each ID of this range would take about 512 MiB, twice the 256 MiB
    // allowed.
    RunResult child = run_in_child([&] {
        const rlimit limit = {256ul << 20, 256ul << 20};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
        const Kind &kind = GetParam();
        if (kind.open(O_RDONLY) != 1) return 3;
        Outcome got = kind.find(false, std::nullopt);
        // Standard output carries the result back to the parent. The log is empty on success, so
        // the text ends with the blank after the ID, which is 4294967000 + 1.
        std::printf("%d %lu %s", got.result, got.id, got.log.c_str());
        return 0;
    });
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_EQ(child.out, "0 4294967001 ");
}

// The suffixes are Uids and Gids; GoogleTest allows only letters, digits and underscores here.
INSTANTIATE_TEST_SUITE_P(Twins, NewIdsTest, ::testing::Values(kUids, kGids),
                         [](const auto &info) { return std::string(info.param.letter) + "ids"; });

TEST(NewIdsDeathTest, NullResultIsAProgrammingError) {
    // The calls run in a child process, so the abort does not end the tests. The text is a pattern
    // matched against the child's standard error.
    EXPECT_DEATH(find_new_uid(false, nullptr, nullptr), "Assertion `uid != NULL' failed.");
    EXPECT_DEATH(find_new_gid(true, nullptr, nullptr), "Assertion `gid != NULL' failed.");
}

}  // namespace
