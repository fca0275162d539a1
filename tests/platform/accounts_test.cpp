// The host's account lookups answer like Android's: its fixed IDs, then the
// platform files under the sandbox root (never the host's), then the OEM
// and per-user rules.
#include "platform/accounts.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/android_ids.hpp"
#include "tarvik/paths.h"
#include "tests/support/fixtures.hpp"

namespace {
using namespace tarvik::test;

class AccountsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        // Beside ordinary accounts, lines that the fixed table or Android's
        // rules also answer for, to show which of them wins.
        write_file(TARVIK_PATH_PASSWD,
                   "# comment line\n"
                   "broken:x:notanumber:1:::\n"
                   "short:x:5001\n"
                   "alice:x:5000:5000:Alice:/home/alice:/bin/sh\n"
                   "shadowed:x:10000:10000::/:/bin/sh\n"
                   "alice:x:5002:5002:second alice:/:/bin/sh\n"
                   "u0_a7:x:7000:7000::/:/bin/sh\n"
                   "system:x:4001:4001::/:/bin/sh\n"
                   "vendor_x:x:2900:2900::/:/bin/sh\n"
                   "last:x:5003:5003::/:/bin/sh");
        write_file(TARVIK_PATH_GROUP,
                   "staff:x:6000:alice,bob\nempty:x:6001:\nshadowed:x:20005:\n"
                   "u0_a7_cache:x:7001:\nvendor_x:x:5999:\n");
    }
};

// Which lookups a row is for.
enum Kinds { kUser = 1, kGroup = 2, kBoth = 3 };

std::optional<std::pair<uint32_t, std::string>> by_name(Kinds kind, const char *name) {
    if (kind == kUser) {
        passwd *pw = tarvik_getpwnam(name);
        if (pw == nullptr) return std::nullopt;
        return std::pair{pw->pw_uid, std::string(pw->pw_name)};
    }
    group *gr = tarvik_getgrnam(name);
    if (gr == nullptr) return std::nullopt;
    return std::pair{gr->gr_gid, std::string(gr->gr_name)};
}

std::optional<std::string> by_id(Kinds kind, uint32_t id) {
    if (kind == kUser) {
        passwd *pw = tarvik_getpwuid(id);
        return pw != nullptr ? std::optional<std::string>(pw->pw_name) : std::nullopt;
    }
    group *gr = tarvik_getgrgid(id);
    return gr != nullptr ? std::optional<std::string>(gr->gr_name) : std::nullopt;
}

// The device's answers: its fixed table, then the account file, then the
// OEM and per-user rules, by name and by ID.
TEST_F(AccountsTest, AnswersAsTheDevice) {
    struct Pair {
        Kinds kinds;
        const char *name;
        uint32_t id;
    };
    // Names and IDs that lead to each other.
    const std::vector<Pair> pairs = {
        {kBoth, "root", 0},
        {kBoth, "daemon", 1},
        {kBoth, "system", 1000},
        {kBoth, "logd", 1036},
        {kBoth, "mediadrm", 1031},
        {kBoth, "mediaex", 1040},
        {kBoth, "mediacodec", 1046},
        {kBoth, "ext_obb_rw", 1079},
        {kBoth, "context_hub", 1080},
        {kBoth, "security_log_writer", 1091},
        {kBoth, "net_bw_stats", 3006},
        {kBoth, "net_bw_acct", 3007},
        {kBoth, "readproc", 3009},
        {kBoth, "wakelock", 3010},
        {kBoth, "uhid", 3011},
        {kBoth, "readtracefs", 3012},
        {kBoth, "nobody", 9999},
        {kBoth, "overflowuid", 65534},
        {kBoth, "oem_2901", 2901},
        {kBoth, "oem_2999", 2999},
        {kUser, "oem_5999", 5999},
        {kGroup, "u0_a0", 10000},
        {kUser, "u0_a1", 10001},
        {kBoth, "u0_a9999", 19999},
        {kBoth, "u0_i0", 90000},
        {kBoth, "u0_i9999", 99999},
        {kBoth, "u1_system", 101000},
        {kBoth, "u10_a5", 1010005},
        {kBoth, "u10_i3", 1090003},
        {kBoth, "u10_radio", 1001001},
        {kBoth, "u10_log", 1001007},
        {kBoth, "u10_nfc", 1001027},
        {kBoth, "u10_bluetooth", 1001002},
        {kBoth, "u10_shell", 1002000},
        {kBoth, "u10_secure_element", 1001068},
        {kBoth, "u10_network_stack", 1001073},
        {kBoth, "u1000_a9999", 100019999},
        {kGroup, "u0_a6_cache", 20006},
        {kGroup, "u0_a5_ext", 30005},
        {kGroup, "u0_a5_ext_cache", 40005},
        {kGroup, "all_a5", 50005},
        {kGroup, "all_a9999", 59999},
        {kGroup, "u10_a5_cache", 1020005},
        {kGroup, "u10_a9999_ext", 1039999},
        {kGroup, "u10_a0_ext_cache", 1040000},
    };
    for (const auto &p : pairs) {
        for (Kinds kind : {kUser, kGroup}) {
            if ((p.kinds & kind) == 0) continue;
            SCOPED_TRACE(std::string(p.name) + (kind == kUser ? " as a user" : " as a group"));
            EXPECT_EQ(by_name(kind, p.name), std::pair(p.id, std::string(p.name)));
            EXPECT_EQ(by_id(kind, p.id), p.name);
        }
    }

    struct Name {
        Kinds kinds;
        const char *name;
        std::optional<uint32_t> id;      // nullopt: no account
        const char *answered = nullptr;  // the record's name, if not the one asked for
    };
    const std::vector<Name> names = {
        // Numbers with leading zeros, as the device reads them.
        {kBoth, "u00_a5", 10005, "u0_a5"},
        {kGroup, "u010_a0005_cache", 1020005, "u10_a5_cache"},
        {kBoth, "oem_02901", 2901, "oem_2901"},
        // The fixed table wins over the file, the file over the rules; an
        // OEM name stands for its ID, which the file names.
        {kUser, "system", 1000},
        {kUser, "shadowed", 10000},
        {kUser, "u0_a7", 7000},
        {kGroup, "u0_a7_cache", 7001},
        {kGroup, "shadowed", 20005},
        {kGroup, "u0_a5_cache", 20005},
        {kUser, "oem_2900", 2900, "vendor_x"},
        {kGroup, "oem_5999", 5999, "vendor_x"},
        // Spellings that are no account: a user's own platform IDs and
        // services outside the eight, users above 1000 by name, OEM IDs
        // outside their ranges, indexes past their block (the device reads
        // u0_a10000 as u0_a0_cache and u0_a80000 as u0_i0), blocks a user
        // or a lookup does not have, and text the device's parser accepts
        // only by accident: trailing text, blanks, signs, numbers that wrap.
        {kBoth, "u0_system", std::nullopt},
        {kBoth, "u1_inet", std::nullopt},
        {kBoth, "u1_root", std::nullopt},
        {kBoth, "u1_graphics", std::nullopt},
        {kBoth, "u1001_a0", std::nullopt},
        {kBoth, "u42948_a0", std::nullopt},
        {kBoth, "oem_2899", std::nullopt},
        {kBoth, "oem_3000", std::nullopt},
        {kBoth, "oem_6000", std::nullopt},
        {kBoth, "oem_", std::nullopt},
        {kBoth, "oem_2900abc", std::nullopt},
        {kBoth, "oem_ 2900", std::nullopt},
        {kBoth, "oem_+2900", std::nullopt},
        {kBoth, "oem_-4294964396", std::nullopt},
        {kBoth, "oem_4294970196", std::nullopt},
        {kBoth, "u0_a10000", std::nullopt},
        {kBoth, "u0_a80000", std::nullopt},
        {kBoth, "u0_i10000", std::nullopt},
        {kGroup, "all_a10000", std::nullopt},
        {kGroup, "all_i5", std::nullopt},
        {kGroup, "all_system", std::nullopt},
        {kGroup, "u1_all_a5", std::nullopt},
        {kUser, "all_a5", std::nullopt},
        {kUser, "u0_a5_cache", std::nullopt},
        {kGroup, "u0_a5_cachex", std::nullopt},
        {kGroup, "u0_a18446744073709551615_cache", std::nullopt},
        {kBoth, "u18446744073709551617_a0", std::nullopt},
        {kBoth, "u0_a", std::nullopt},
        {kBoth, "u0_i", std::nullopt},
        {kBoth, "u0_a5x", std::nullopt},
        {kBoth, "u0_a5 ", std::nullopt},
        {kBoth, "u0_a-1", std::nullopt},
        {kBoth, "u0_a+1", std::nullopt},
        {kBoth, "u 0_a1", std::nullopt},
        {kBoth, "u+0_a1", std::nullopt},
        {kBoth, "u0__a1", std::nullopt},
        {kBoth, "x0_a1", std::nullopt},
        {kBoth, "U0_a1", std::nullopt},
        {kBoth, "u_a1", std::nullopt},
        {kBoth, "u1_", std::nullopt},
        {kBoth, "u", std::nullopt},
        {kBoth, "", std::nullopt},
        // Malformed lines of the file, and names only the host knows.
        {kUser, "broken", std::nullopt},
        {kUser, "short", std::nullopt},
        {kBoth, "games", std::nullopt},
    };
    for (const auto &n : names) {
        for (Kinds kind : {kUser, kGroup}) {
            if ((n.kinds & kind) == 0) continue;
            SCOPED_TRACE(std::string(n.name) + (kind == kUser ? " as a user" : " as a group"));
            auto found = by_name(kind, n.name);
            if (!n.id)
                EXPECT_EQ(found, std::nullopt) << found->first;
            else
                EXPECT_EQ(found, std::pair(*n.id, std::string(n.answered ? n.answered : n.name)));
        }
    }

    struct Id {
        Kinds kinds;
        uint32_t id;
        std::optional<std::string> name;  // nullopt: no account
    };
    const std::vector<Id> ids = {
        // Users above 1000 are named by ID though not by name.
        {kBoth, 4294810000u, "u42948_a0"},
        {kBoth, 100110000u, "u1001_a0"},
        // The file answers before the rules, even with a fixed name.
        {kUser, 10000, "shadowed"},
        {kUser, 7000, "u0_a7"},
        {kUser, 4001, "system"},
        {kUser, 2900, "vendor_x"},
        {kGroup, 20005, "shadowed"},
        {kGroup, 5999, "vendor_x"},
        // A malformed line leaves its ID to the rules.
        {kUser, 5001, "oem_5001"},
        // No account: gaps in the table (the device dropped 1022 and 1025)
        // and between the OEM ranges, the
        // group blocks for users, other users' shared block and platform
        // IDs outside the eight, the overflow ID outside user 0, and the
        // all-ones ID.
        {kBoth, 3, std::nullopt},
        {kBoth, 1022, std::nullopt},
        {kBoth, 1025, std::nullopt},
        {kBoth, 1092, std::nullopt},
        {kBoth, 3008, std::nullopt},
        {kBoth, 2899, std::nullopt},
        {kBoth, 3000, std::nullopt},
        {kUser, 6000, std::nullopt},
        {kBoth, 9996, std::nullopt},
        {kUser, 20005, std::nullopt},
        {kUser, 50005, std::nullopt},
        {kBoth, 60000, std::nullopt},
        {kBoth, 89999, std::nullopt},
        {kBoth, 150005, std::nullopt},
        {kBoth, 100999, std::nullopt},
        {kBoth, 101003, std::nullopt},
        {kBoth, 102900, std::nullopt},
        {kBoth, 165534, std::nullopt},
        {kBoth, 4294967295u, std::nullopt},
    };
    for (const auto &i : ids) {
        for (Kinds kind : {kUser, kGroup}) {
            if ((i.kinds & kind) == 0) continue;
            SCOPED_TRACE(std::to_string(i.id) + (kind == kUser ? " as a user" : " as a group"));
            EXPECT_EQ(by_id(kind, i.id), i.name);
        }
    }

    // Service accounts live in "/", applications in "/data".
    struct Home {
        const char *name;
        const char *dir;
    };
    for (const Home &h :
         {Home{"root", "/"}, Home{"overflowuid", "/"}, Home{"oem_2901", "/"},
          Home{"u10_system", "/"}, Home{"u0_a5", "/data"}, Home{"u10_i3", "/data"}}) {
        SCOPED_TRACE(h.name);
        passwd *pw = tarvik_getpwnam(h.name);
        ASSERT_NE(pw, nullptr);
        EXPECT_STREQ(pw->pw_dir, h.dir);
        EXPECT_STREQ(pw->pw_shell, "/bin/sh");
        EXPECT_EQ(pw->pw_gid, pw->pw_uid);
    }
    // The first of two lines with one name decides.
    passwd *alice = tarvik_getpwnam("alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_STREQ(alice->pw_gecos, "Alice");
    EXPECT_STREQ(alice->pw_dir, "/home/alice");
}

// Debian's copy of the platform's table of fixed IDs is older than a
// current device's: every name it shares with ours has the same ID and is
// answered by name and by ID, and the only names it has that ours lacks are
// the two the device dropped, whose IDs are free again.
TEST_F(AccountsTest, FixedIdsAgreeWithTheOlderPlatformTable) {
    const char *path = "/usr/include/android/private/android_filesystem_config.h";
    std::ifstream header(path);
    if (!header) GTEST_SKIP() << path << ": " << std::strerror(errno);
    // Range bounds and the aliases of range starts are no accounts; three
    // names are written without their underscore.
    const std::regex define(R"(#define AID_([A-Z0-9_]+)\s+(\d+)\b.*)");
    const std::regex bound("APP|USER|USER_OFFSET|.*_START|.*_END");
    const std::map<std::string, std::string> renamed = {
        {"media_codec", "mediacodec"}, {"media_ex", "mediaex"}, {"media_drm", "mediadrm"}};
    const std::map<std::string, uint32_t> dropped = {{"unused1", 1022}, {"unused2", 1025}};
    std::map<std::string, uint32_t> table;
    std::string line;
    std::smatch m;
    while (std::getline(header, line)) {
        if (!std::regex_match(line, m, define) || std::regex_match(m[1].str(), bound)) continue;
        std::string name = m[1];
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (auto it = renamed.find(name); it != renamed.end()) name = it->second;
        table[name] = static_cast<uint32_t>(std::stoul(m[2]));
    }
    ASSERT_GE(table.size(), 100u) << "the table was not read";
    for (const auto &[name, id] : table) {
        SCOPED_TRACE(name);
        bool was_dropped = dropped.count(name) != 0;
        for (Kinds kind : {kUser, kGroup}) {
            if (was_dropped) {
                EXPECT_EQ(by_name(kind, name.c_str()), std::nullopt);
                EXPECT_EQ(by_id(kind, id), std::nullopt);
                continue;
            }
            EXPECT_EQ(by_name(kind, name.c_str()), std::pair(id, name));
            EXPECT_EQ(by_id(kind, id), name);
        }
    }
}

TEST_F(AccountsTest, ReentrantFormsReportMissingEntriesAndSmallBuffers) {
    passwd pw;
    passwd *result = &pw;
    std::vector<char> buffer(8);
    errno = 0;
    EXPECT_EQ(tarvik_getpwnam_r("alice", &pw, buffer.data(), buffer.size(), &result), ERANGE);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(result, nullptr);

    buffer.resize(256);
    ASSERT_EQ(tarvik_getpwuid_r(5000, &pw, buffer.data(), buffer.size(), &result), 0);
    EXPECT_EQ(result, &pw);
    EXPECT_STREQ(pw.pw_shell, "/bin/sh");

    EXPECT_EQ(tarvik_getpwnam_r("nosuch", &pw, buffer.data(), buffer.size(), &result), 0);
    EXPECT_EQ(result, nullptr);
}

TEST_F(AccountsTest, GroupsCarryTheirMembers) {
    group *staff = tarvik_getgrnam("staff");
    ASSERT_NE(staff, nullptr);
    EXPECT_EQ(staff->gr_gid, 6000u);
    ASSERT_NE(staff->gr_mem[0], nullptr);
    EXPECT_STREQ(staff->gr_mem[0], "alice");
    EXPECT_STREQ(staff->gr_mem[1], "bob");
    EXPECT_EQ(staff->gr_mem[2], nullptr);
    EXPECT_EQ(tarvik_getgrgid(6001)->gr_mem[0], nullptr);
    EXPECT_STREQ(tarvik_getgrgid(1010005)->gr_name, "u10_a5");
    EXPECT_EQ(tarvik_getgrnam("nosuch"), nullptr);

    // A buffer too small for the member list is reported, one large enough works.
    group gr;
    group *result = nullptr;
    std::vector<char> buffer(30);
    EXPECT_EQ(tarvik_getgrgid_r(6000, &gr, buffer.data(), buffer.size(), &result), ERANGE);
    buffer.resize(64);
    ASSERT_EQ(tarvik_getgrgid_r(6000, &gr, buffer.data(), buffer.size(), &result), 0);
    EXPECT_STREQ(gr.gr_mem[1], "bob");
}

// The account files of one partition.
struct Partition {
    const char *passwd;
    const char *group;
};
const Partition kSystem{TARVIK_PATH_PASSWD, TARVIK_PATH_GROUP};
const Partition kVendor{TARVIK_PATH_VENDOR_PASSWD, TARVIK_PATH_VENDOR_GROUP};
const Partition kOdm{TARVIK_PATH_ODM_PASSWD, TARVIK_PATH_ODM_GROUP};
const Partition kProduct{TARVIK_PATH_PRODUCT_PASSWD, TARVIK_PATH_PRODUCT_GROUP};
const Partition kSystemExt{TARVIK_PATH_SYSTEM_EXT_PASSWD, TARVIK_PATH_SYSTEM_EXT_GROUP};

// Writes a user and a group for each name and ID text to the partition's
// files.
void write_accounts(const Partition &partition,
                    const std::vector<std::pair<std::string, std::string>> &accounts,
                    bool final_newline = true) {
    std::string users, groups;
    for (const auto &[name, id] : accounts) {
        users += name + ":x:" + id + ":" + id + "::/:/bin/sh\n";
        groups += name + ":x:" + id + ":\n";
    }
    if (!final_newline) {
        users.pop_back();
        groups.pop_back();
    }
    make_dirs(std::filesystem::path(partition.passwd).parent_path());
    write_file(partition.passwd, users);
    write_file(partition.group, groups);
}

struct NameCase {
    const char *name;
    std::optional<uint32_t> id;      // nullopt: no account
    const char *answered = nullptr;  // the record's name, if not the one asked for
};
struct IdCase {
    uint32_t id;
    std::optional<std::string> name;  // nullopt: no account
};

void expect_answers(const std::vector<NameCase> &names, const std::vector<IdCase> &ids) {
    for (Kinds kind : {kUser, kGroup}) {
        SCOPED_TRACE(kind == kUser ? "users" : "groups");
        for (const auto &n : names) {
            SCOPED_TRACE(n.name);
            auto found = by_name(kind, n.name);
            if (!n.id)
                EXPECT_EQ(found, std::nullopt) << found->first;
            else
                EXPECT_EQ(found, std::pair(*n.id, std::string(n.answered ? n.answered : n.name)));
        }
        for (const auto &i : ids) {
            SCOPED_TRACE(i.id);
            EXPECT_EQ(by_id(kind, i.id), i.name);
        }
    }
}

// After the system's files the device reads the vendor, odm, product and
// system_ext partitions' in that order, each only for names with its
// partition's prefix; the system's own file is read whole.
TEST_F(AccountsTest, PartitionsAreReadInTheDevicesOrderWithTheirPrefixes) {
    write_accounts(kSystem, {{"alice", "5000"}, {"system_ext_twice", "6107"}});
    write_accounts(kVendor, {{"vendor_a", "6100"},
                             {"odm_in_vendor", "6101"},
                             {"plain", "6104"},
                             {"system_ext_x", "6111"},
                             {"vendor_5000", "5000"},
                             {"vendor_root", "0"},
                             {"vendor_oem", "2950"}});
    write_accounts(kOdm, {{"odm_first", "6106"}, {"odm_c", "6102"}});
    write_accounts(kProduct, {{"product_second", "6106"}, {"product_d", "6103"}});
    write_accounts(kSystemExt, {{"system_ext_twice", "6108"}, {"system_y", "6109"}});
    expect_answers(
        {
            {"alice", 5000},
            {"vendor_a", 6100},
            {"odm_c", 6102},
            {"product_d", 6103},
            {"product_second", 6106},
            // Earlier files win, by name as by ID.
            {"system_ext_twice", 6107},
            {"vendor_5000", 5000},
            {"vendor_root", 0},
            // An OEM name stands for its ID, which a partition names.
            {"oem_2950", 2950, "vendor_oem"},
            // Names outside their partition's prefix are no account.
            {"odm_in_vendor", std::nullopt},
            {"plain", std::nullopt},
            {"system_ext_x", std::nullopt},
            {"system_y", std::nullopt},
        },
        {
            {6100, "vendor_a"},
            {6106, "odm_first"},
            {6108, "system_ext_twice"},
            {5000, "alice"},
            {0, "root"},
            {2950, "vendor_oem"},
            {6101, std::nullopt},
            {6104, std::nullopt},
            {6109, std::nullopt},
            {6111, std::nullopt},
        });
}

// IDs in the files are read as the device's C library reads them, with
// strtoul in base 0 cut to 32 bits, so that every ID the device gives an
// account is seen. Whatever strtoul refuses, or leaves text after, is no
// account, and neither is the all-ones ID.
TEST_F(AccountsTest, FileIdsAreReadAsTheDeviceReadsThem) {
    write_accounts(kSystem, {
                                {"hex", "0x1771"},
                                {"hex_upper", "0X1772"},
                                {"octal", "010"},
                                {"blank", " \t17"},
                                {"plus", "+18"},
                                {"negative", "-5"},
                                {"wrapped", "4294973303"},
                                {"wrapped_to_zero", "4294967296"},
                                {"negative_wrapped", "-18446744073709551615"},
                                {"all_ones", "4294967295"},
                                {"minus_one", "-1"},
                                {"largest_64", "18446744073709551615"},
                                {"past_64_bits", "18446744073709551616"},
                                {"bad_octal", "08"},
                                {"bare_hex", "0x"},
                                {"binary", "0b11"},
                                {"trailing", "19x"},
                                {"trailing_blank", "20 "},
                                {"inner_blank", "2 1"},
                                {"two_signs", "+-5"},
                                {"blank_after_sign", "- 5"},
                                {"empty", ""},
                            });
    expect_answers(
        {
            {"hex", 6001},
            {"hex_upper", 6002},
            {"octal", 8},
            {"blank", 17},
            {"plus", 18},
            {"negative", 4294967291u},
            {"wrapped", 6007},
            {"wrapped_to_zero", 0},
            {"negative_wrapped", 1},
            {"all_ones", std::nullopt},
            {"minus_one", std::nullopt},
            {"largest_64", std::nullopt},
            {"past_64_bits", std::nullopt},
            {"bad_octal", std::nullopt},
            {"bare_hex", std::nullopt},
            {"binary", std::nullopt},
            {"trailing", std::nullopt},
            {"trailing_blank", std::nullopt},
            {"inner_blank", std::nullopt},
            {"two_signs", std::nullopt},
            {"blank_after_sign", std::nullopt},
            {"empty", std::nullopt},
        },
        {
            {6001, "hex"},
            {6002, "hex_upper"},
            {8, "octal"},
            {17, "blank"},
            {4294967291u, "negative"},
            {6007, "wrapped"},
            {0, "root"},
            {3, std::nullopt},
            {19, std::nullopt},
            {20, std::nullopt},
            {21, std::nullopt},
        });
}

// The device, given a line holding ID 0, answers every unknown name as that
// line, and a line of too few fields with the fields of the line before:
// a typo must never become root, so only a whole line of the name answers.
// Fields past those the device reads are ignored, as it ignores them.
TEST_F(AccountsTest, UnknownNamesAreNeverAnsweredByAnotherLine) {
    write_file(TARVIK_PATH_PASSWD,
               "system_zero:x:0:0::/:/bin/sh\nsystem_short:x\nsystem_partial:x:6301\n"
               "system_long:x:6302:6302::/:/bin/sh:extra\n");
    write_file(TARVIK_PATH_GROUP,
               "system_zero:x:0:\nsystem_short:x\nsystem_partial:x:6301\n"
               "system_long:x:6302::extra\n");
    expect_answers({{"system_zero", 0},
                    {"ALICE", std::nullopt},
                    {"oem_x", std::nullopt},
                    {"system_short", std::nullopt},
                    {"system_partial", std::nullopt},
                    {"system_long", 6302}},
                   {{6301, std::nullopt}, {6302, "system_long"}});
}

// The accounts listed in one pass are those the lookups read, in the order
// they read them, each with what the device makes of it.
TEST_F(AccountsTest, ListedAccountsFollowTheLookups) {
    using tarvik::platform::Unseen;
    write_accounts(kSystem, {{"alice", "5000"}, {"system_s", "0x1771"}, {"broken", "x"}});
    write_accounts(kVendor, {{"vendor_a", "6100"}, {"plain", "6104"}});
    write_accounts(kOdm, {{"odm_c", "6102"}, {"odm_d", "6103"}}, false);
    using Row = std::tuple<std::string, uint32_t, std::string, Unseen>;
    for (bool groups : {false, true}) {
        SCOPED_TRACE(groups ? "groups" : "users");
        auto path = [groups](const Partition &p) { return groups ? p.group : p.passwd; };
        int error = 0;
        std::vector<Row> listed;
        for (const auto &a : tarvik::platform::listed_accounts(groups, error))
            listed.emplace_back(a.name, a.id, a.file, a.unseen);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(listed, (std::vector<Row>{
                              {"alice", 5000, path(kSystem), Unseen::no_prefix},
                              {"system_s", 6001, path(kSystem), Unseen::no},
                              {"vendor_a", 6100, path(kVendor), Unseen::no},
                              {"odm_c", 6102, path(kOdm), Unseen::no_final_newline},
                              {"odm_d", 6103, path(kOdm), Unseen::no_final_newline},
                          }));
        // The device ignores a file without a final newline; we read it.
        EXPECT_EQ(by_name(groups ? kGroup : kUser, "odm_d"),
                  std::pair(6103u, std::string("odm_d")));
    }
}

// Logging in joins the groups that list the user in every group file the
// lookups read.
TEST_F(AccountsTest, InitgroupsReadsEveryPartition) {
    write_file(TARVIK_PATH_GROUP, "staff:x:6000:alice,bob\nother:x:6001:bob\n");
    make_dirs(std::filesystem::path(TARVIK_PATH_VENDOR_GROUP).parent_path());
    write_file(TARVIK_PATH_VENDOR_GROUP, "vendor_g:x:6200:bob,alice\nplain:x:6201:alice\n");
    make_dirs(std::filesystem::path(TARVIK_PATH_PRODUCT_GROUP).parent_path());
    write_file(TARVIK_PATH_PRODUCT_GROUP, "product_h:x:0x1840:alice\n");
    RunResult child = run_in_child([] {
        if (tarvik_initgroups("alice", 100) != 0) return 2;
        std::vector<gid_t> groups(64);
        int count = getgroups(static_cast<int>(groups.size()), groups.data());
        if (count < 0) return 3;
        for (int i = 0; i < count; ++i) std::printf("%u ", groups[i]);
        return 0;
    });
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_EQ(child.out, "100 6000 6200 6208 ");
}

TEST_F(AccountsTest, MissingFilesLeaveOnlyAndroidIds) {
    remove_tree(TARVIK_PATH_PASSWD);
    remove_tree(TARVIK_PATH_GROUP);
    errno = 0;
    EXPECT_EQ(tarvik_getpwnam("alice"), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_NE(tarvik_getpwnam("root"), nullptr);
    EXPECT_NE(tarvik_getgrnam("system"), nullptr);
}

TEST_F(AccountsTest, LoginNameIsTheRealUidsName) {
    EXPECT_STREQ(tarvik_getlogin(), tarvik_getpwuid(getuid())->pw_name);
    // A set-UID program's real user, not its effective one; an unknown real
    // UID has no login name.
    for (uid_t real : {5000u, 4242u}) {
        RunResult child = run_in_child([real] {
            if (setresuid(real, 0, 0) != 0) return 2;
            const char *login = tarvik_getlogin();
            std::printf("%s", login != nullptr ? login : "(none)");
            return 0;
        });
        EXPECT_EQ(child.exit_code(), 0);
        EXPECT_EQ(child.out, real == 5000 ? "alice" : "(none)");
    }
}

}  // namespace
