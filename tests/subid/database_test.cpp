// The subordinate ID records, queries and range changes on a loaded
// database in the sandbox root (the default file names matter to the
// numeric-owner rule).
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/paths.h"
#include "tarvik/subid.h"
#include "tests/support/fixtures.hpp"

namespace {
using namespace tarvik::test;

// Holds the owner as its own string, so a list taken before a change can still be compared after
// it. The field order matters to the brace-initialized expectations.
struct Rec {
    std::string owner;
    uint64_t start, count;
    bool operator==(const Rec &) const = default;
};

// Gives gtest a readable form for failure messages in place of raw bytes. It has to stay in the
// namespace of Rec, where argument-dependent lookup finds it.
std::ostream &operator<<(std::ostream &out, const Rec &r) {
    return out << r.owner << ":" << r.start << ":" << r.count;
}

// The tests share the global subuid_db, so SetUp starts from a reset sandbox and TearDown releases
// what a test leaves. Between two loads a test calls sub_uid_close() after a read-only load and
// sub_uid_unlock() after a writable one.
class SubidDatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        subid_module_init("/dev/null");  // the local files, without a message
        TARVIK_REQUIRE_SANDBOX();
        reset_sandbox();
        // alice and alias share uid 5000 while bob has 5001; the numeric-owner cases rest on this.
        write_file(TARVIK_PATH_PASSWD,
                   "alice:x:5000:5000::/:/bin/sh\n"
                   "bob:x:5001:5001::/:/bin/sh\n"
                   "alias:x:5000:5000::/:/bin/sh\n");
    }
    // Also runs after a failed assertion, when the database may still be open or locked. The
    // default name is put back last because one test points the database at a temporary directory.
    void TearDown() override {
        if (subuid_db.is_open) sub_uid_close();
        sub_uid_unlock();
        sub_uid_setdbname(TARVIK_PATH_SUBUID);
    }
    // Loads the uid file with the given lines for reading, or locked for a change.
    void load(const std::string &lines, bool writable = false) {
        // The file must hold its new lines before the open below reads them. For a change, the
        // lock comes before the open, as the database is then opened for writing.
        write_file(TARVIK_PATH_SUBUID, lines);
        if (writable) {
            ASSERT_EQ(sub_uid_lock(), 1);
        }
        ASSERT_EQ(sub_uid_open(writable ? O_RDWR : O_RDONLY), 1);
    }
    // Copies the list in its present order, so tests can see sorting and appending. Entries with a
    // null eptr, such as comments and NIS lines, are skipped.
    static std::vector<Rec> records() {
        std::vector<Rec> result;
        for (commonio_entry *e = subuid_db.head; e != nullptr; e = e->next)
            if (auto *r = static_cast<subid_record *>(e->eptr))
                result.push_back({r->owner, r->start, r->count});
        return result;
    }
};

TEST(SubidRecordParse, LineRules) {
    // The owner has 1024 - 4 - 1 = 1019 characters, so ":1:2" brings the line to 1023, the longest
    // accepted; one more "a" makes 1024.
    const std::string long_owner(1024 - std::string(":1:2").size() - 1, 'a');
    struct Case {
        std::string line;
        std::optional<Rec> expected;
    };
    // Numbers follow C notation: 0x186a0 is 100000 and 010 is 8. Text after a third colon is
    // ignored, but "2x" spoils the count itself. Twenty nines exceed the largest 64-bit value,
    // 18446744073709551615, and are refused rather than clamped.
    const std::vector<Case> cases = {
        {"alice:100000:65536", Rec{"alice", 100000, 65536}},
        {"alice:0x186a0:65536", Rec{"alice", 100000, 65536}},
        {"alice:010:5", Rec{"alice", 8, 5}},
        {"alice:1:2:more", Rec{"alice", 1, 2}},
        {"alice: 7:-1", Rec{"alice", 7, UINT64_MAX}},  // as strtoul reads them
        {long_owner + ":1:2", Rec{long_owner, 1, 2}},  // 1023 characters
        {long_owner + "a:1:2", std::nullopt},          // 1024 characters
        {"alice:100000", std::nullopt},
        {"alice::5", std::nullopt},
        {":1:2", std::nullopt},
        {"alice:1:", std::nullopt},
        {"alice:1:2x", std::nullopt},
        {"alice:99999999999999999999:1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        // Cut to 40 characters so that the lines of over a thousand do not flood the report.
        SCOPED_TRACE(c.line.substr(0, 40));
        // The result is compared before the next parse and is not released here, unlike the copies
        // made by subid_record_dup.
        auto *r = static_cast<subid_record *>(subid_record_parse(c.line.c_str()));
        if (!c.expected) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ((Rec{r->owner, r->start, r->count}), *c.expected);
    }
}

// Record copies share large blocks; every copy must stay intact until it is
// given back, whatever the order, across blocks and for oversized owners.
TEST(SubidRecordStorage, CopiesSurviveAnyReleaseOrder) {
    std::vector<subid_record *> copies;
    std::vector<std::string> owners;
    // The indexes 7, 20007 and 40007 get owners of 3 MiB, the rest short ones. All three are odd,
    // so they are among the copies checked after the even ones are gone.
    for (int i = 0; i < 60000; ++i) {
        owners.push_back(i % 20000 == 7 ? std::string(3 << 20, 'o')
                                        : std::string("u").append(std::to_string(i)));
        // The record borrows the text from owners for the length of the dup call. Later growth of
        // the vector may move short strings, so the copy needs an owner text of its own.
        subid_record record{owners.back().data(), static_cast<uint64_t>(i), 1};
        copies.push_back(static_cast<subid_record *>(subid_record_dup(&record)));
        ASSERT_NE(copies.back(), nullptr);
    }
    // Give back every other copy first, then check the rest, then the others.
    for (size_t i = 0; i < copies.size(); i += 2) subid_record_free(copies[i]);
    for (size_t i = 1; i < copies.size(); i += 2) {
        ASSERT_EQ(copies[i]->owner, owners[i]);
        ASSERT_EQ(copies[i]->start, i);
    }
    // Walks the odd indexes downwards from 59999. After index 1 the unsigned subtraction wraps to
    // a huge value, which fails i < copies.size() and ends the loop.
    for (size_t i = copies.size() - 1; i < copies.size(); i -= 2) subid_record_free(copies[i]);
    // With every earlier copy given back, the storage must still serve a new one.
    subid_record reused{const_cast<char *>("again"), 1, 2};
    auto *again = static_cast<subid_record *>(subid_record_dup(&reused));
    EXPECT_STREQ(again->owner, "again");
    subid_record_free(again);
}

// Caller-built record arrays: each owner text and record from malloc.
TEST(SubidFreeRecords, ReleasesOwnersRecordsAndTheArray) {
    // A null array is accepted whatever the count says; no element may be read.
    subid_free_records(nullptr, 3);
    const int n = 2;
    auto **records = static_cast<subid_record **>(std::malloc(n * sizeof(subid_record *)));
    for (int i = 0; i < n; ++i) {
        // Allocated singly with malloc, as subid_free_records expects, and not through
        // subid_record_dup, whose copies share blocks.
        records[i] = static_cast<subid_record *>(std::malloc(sizeof(subid_record)));
        *records[i] = {strdup("owner"), 1, 2};
    }
    subid_free_records(records, n);  // the sanitizer build reports any leak or bad release
}

TEST(SubidRecordCmp, StartThenCountThenOwnerAndUnparsedLast) {
    // d comes first with start 1, then c with the smaller count at start 5. a and b tie on start
    // and count, so the owners "b" and "a" decide and b precedes a.
    subid_record a{const_cast<char *>("b"), 5, 2}, b{const_cast<char *>("a"), 5, 2},
        c{const_cast<char *>("z"), 5, 1}, d{const_cast<char *>("a"), 1, 9};
    commonio_entry entries[5] = {};
    subid_record *order[] = {&a, nullptr, &b, &c, &d};
    std::vector<commonio_entry *> list;
    for (int i = 0; i < 5; ++i) {
        entries[i].eptr = order[i];
        list.push_back(&entries[i]);
    }
    // qsort passes pointers to the list's elements, so the comparator receives pointers to
    // commonio_entry pointers.
    std::qsort(list.data(), list.size(), sizeof(commonio_entry *), subid_record_cmp);
    std::vector<void *> sorted;
    for (auto *e : list) sorted.push_back(e->eptr);
    // Compares record addresses, which tells the records apart without looking at their contents.
    EXPECT_EQ(sorted, (std::vector<void *>{&d, &c, &b, &a, nullptr}));
}

TEST_F(SubidDatabaseTest, IntervalsMaySpanAdjacentRecordsButNoGap) {
    load("alice:100000:100\nalice:100100:100\nbob:100200:100\n");
    // IDs 100050 to 100149 take the last 50 of the first record and the first 50 of the second.
    EXPECT_TRUE(has_range(&subuid_db, "alice", 100050, 100));
    EXPECT_TRUE(have_sub_uids("alice", 100000, 200));
    EXPECT_FALSE(has_range(&subuid_db, "alice", 100050, 200));  // runs into bob's
    // A count of zero asks for no IDs and is answered with false, even at a start alice holds.
    EXPECT_FALSE(has_range(&subuid_db, "alice", 100000, 0));
    // An interval past the last 64-bit ID is held by nobody.
    EXPECT_FALSE(has_range(&subuid_db, "alice", 100000, UINT64_MAX));
    sub_uid_close();
    // ID 100100 belongs to nobody, and one missing ID is enough to break the interval 100050 to
    // 100149.
    load("alice:100000:100\nalice:100101:100\nalice:0:0\n");
    EXPECT_FALSE(has_range(&subuid_db, "alice", 100050, 100));
    // For 0:0, a last ID computed as start + count - 1 would wrap to the 64-bit maximum and seem
    // to cover 5.
    EXPECT_EQ(locate_owner_range(&subuid_db, "alice", 5), nullptr);  // empty records hold nothing
}

TEST_F(SubidDatabaseTest, NumericUidsAndOtherNamesOfTheUidCountOnlyInTheDefaultFile) {
    load("5000:200000:10\nalias:300000:10\n");
    // alice has no record by name; 200005 is found through her uid 5000, and the record keeps its
    // owner text "5000".
    const subid_record *r = locate_owner_range(&subuid_db, "alice", 200005);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->owner, "5000");
    EXPECT_NE(locate_owner_range(&subuid_db, "alice", 300000), nullptr);
    EXPECT_EQ(locate_owner_range(&subuid_db, "bob", 200005), nullptr);
    // An owner without a passwd entry has no uid to match against numeric owners.
    EXPECT_EQ(locate_owner_range(&subuid_db, "nosuch", 200005), nullptr);
    sub_uid_close();

    TempDir dir;
    // The same line under another file name no longer counts for alice, since the uid rule is tied
    // to the default name.
    write_file(dir / "subuid", "5000:200000:10\n");
    sub_uid_setdbname((dir / "subuid").c_str());
    ASSERT_EQ(sub_uid_open(O_RDONLY), 1);
    EXPECT_EQ(locate_owner_range(&subuid_db, "alice", 200005), nullptr);
}

TEST_F(SubidDatabaseTest, FreeRangeSearch) {
    load("x:300000:65536\ny:100000:65536\n", true);
    // y ends at 165535 and x starts at 300000, leaving a hole of 134464 IDs. 65536 fit there;
    // 200000 do not and go after x, at 365536.
    EXPECT_EQ(find_free_range(&subuid_db, 100000, 600100000, 65536), 165536u);
    EXPECT_EQ(find_free_range(&subuid_db, 100000, 600100000, 200000), 365536u);
    // The search sorted the list.
    EXPECT_EQ(records().front(), (Rec{"y", 100000, 65536}));
    EXPECT_EQ(sub_uid_find_free_range(100000, 365535, 1), 165536u);
    // The 32-bit wrapper reports failure as 4294967295, where find_free_range returns UINT64_MAX.
    // Here y fills the whole span from 100000 to 165535.
    EXPECT_EQ(sub_uid_find_free_range(100000, 165535, 65537), 4294967295u);
    // Unbounded: never a hole below an existing record.
    EXPECT_EQ(find_free_range(&subuid_db, 0, UINT64_MAX, 10), 365536u);
    sub_uid_unlock();

    load("", true);
    // Both bounds are inclusive: 100000 to 165535 is exactly 65536 IDs, so one more cannot fit.
    EXPECT_EQ(find_free_range(&subuid_db, 100000, 165535, 65536), 100000u);
    EXPECT_EQ(find_free_range(&subuid_db, 100000, 165535, 65537), UINT64_MAX);
    sub_uid_unlock();

    // The lines are out of order on purpose: had a refused search sorted them, the changed flag
    // would be set.
    load("b:5:1\na:1:1\n", true);
    EXPECT_EQ(find_free_range(&subuid_db, 0, 100, 0), UINT64_MAX);
    EXPECT_EQ(find_free_range(&subuid_db, 100, 99, 1), UINT64_MAX);
    EXPECT_FALSE(subuid_db.changed);  // refused before sorting
    // A record reaching the top of the ID space leaves nothing above it.
    sub_uid_unlock();
    // The start plus 616 is exactly 2^64, so an end computed as start + count wraps to 0 and must
    // not be taken for free space.
    load("top:18446744073709551000:616\n", true);
    EXPECT_EQ(find_free_range(&subuid_db, 0, UINT64_MAX, 1), UINT64_MAX);
}

// Holes that fit exactly, records of no IDs, and records after a NIS line,
// which the sort leaves in their place and thus out of order.
TEST_F(SubidDatabaseTest, FreeRangeSearchSeesEveryRecordThatHoldsIds) {
    struct Case {
        const char *label, *lines;
        uint64_t min, max, count, expected;
    };
    // In the fourth case w ends at 165545 and z starts at 200000, a hole of 34454 IDs. The 34460
    // wanted do not fit, so the answer follows z, at 200010. In the fifth, IDs 0 to 24 are free
    // although an empty record sits at 10. In the last, the unbounded search goes after x at
    // 165536, not after the empty record at 4294967290.
    const std::vector<Case> cases = {
        {"hole fits exactly", "x:300000:65536\ny:100000:65536\n", 100000, 600100000, 134464,
         165536},
        {"hole one too small", "x:300000:65536\ny:100000:65536\n", 100000, 600100000, 134465,
         365536},
        {"record after a NIS line", "y:300000:65536\n# note\n+\nz:100000:65536\n", 100000,
         600100000, 65536, 165536},
        {"records after a NIS line, above the others",
         "y:100000:65536\n+\nz:200000:10\nw:165536:10\n", 100000, 600100000, 34460, 200010},
        {"empty record in a hole", "b:25:100\na:10:0\n", 0, 1000, 20, 0},
        {"empty record above the rest", "stale:4294967290:0\nx:100000:65536\n", 100000, UINT64_MAX,
         65536, 165536},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        load(c.lines, true);
        EXPECT_EQ(find_free_range(&subuid_db, c.min, c.max, c.count), c.expected);
        sub_uid_unlock();
    }
    // Records after a NIS line keep their place.
    load("y:300000:65536\n+\nz:100000:65536\n", true);
    // The right answer must come without relying on list order, as z stays behind the NIS line
    // with the lower start.
    ASSERT_EQ(find_free_range(&subuid_db, 100000, 600100000, 65536), 165536u);
    EXPECT_EQ(records(), (std::vector<Rec>{{"y", 300000, 65536}, {"z", 100000, 65536}}));
}

TEST_F(SubidDatabaseTest, RemovingTrimsSplitsAndDeletes) {
    struct Case {
        uint64_t start, count;
        std::vector<Rec> left;
    };
    // alice holds 100000 to 100099. Removing 100010 to 100019 splits her record: the first keeps
    // 10 IDs and the upper 80 become a new record at the end, after bob's.
    const std::vector<Case> cases = {
        {100010, 10, {{"alice", 100000, 10}, {"bob", 100000, 100}, {"alice", 100020, 80}}},
        {99990, 20, {{"alice", 100010, 90}, {"bob", 100000, 100}}},
        {100090, 110, {{"alice", 100000, 90}, {"bob", 100000, 100}}},
        {0, 200001, {{"bob", 100000, 100}}},
        {200000, 5, {{"alice", 100000, 100}, {"bob", 100000, 100}}},
        // A count past the ID space ends at its top rather than wrapping.
        {100050, UINT64_MAX, {{"alice", 100000, 50}, {"bob", 100000, 100}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        load("alice:100000:100\nbob:100000:100\n", true);
        // Removing IDs the owner does not hold also returns 1, as the case starting at 200000
        // shows. bob's equal range checks that other owners are left alone.
        EXPECT_EQ(remove_owner_range(&subuid_db, "alice", c.start, c.count), 1);
        EXPECT_EQ(records(), c.left);
        sub_uid_unlock();
    }
}

TEST_F(SubidDatabaseTest, AddingKeepsHeldIntervalsAndRefusesBadOwners) {
    // Held as has_range counts it: by records of the owner's name, in any
    // order, and in this file by those of its uid (5000, also "alias").
    struct Case {
        const char *label, *lines;
        uint64_t start, count;
        bool held;
    };
    // The interval may be covered piece by piece: in the sixth case 100000 to 100029 needs alice,
    // 5000 and alias for ten IDs apiece.
    const std::vector<Case> cases = {
        {"inside one record", "alice:100000:100\n", 100010, 10, true},
        {"across records out of order", "alice:100100:100\nbob:0:1\nalice:100000:100\n", 100050,
         100, true},
        {"overlapping records", "alice:100000:100\nalice:100050:100\n", 100090, 60, true},
        {"a gap between records", "alice:100000:100\nalice:100101:100\n", 100050, 100, false},
        {"past the last record", "alice:100000:100\n", 100050, 100, false},
        {"under the uid and another name", "alice:100000:10\n5000:100010:10\nalias:100020:10\n",
         100000, 30, true},
        {"another owner's record", "alice:100000:10\nbob:100010:10\n", 100000, 20, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        load(c.lines, true);
        const std::vector<Rec> before = records();
        EXPECT_EQ(add_owner_range(&subuid_db, "alice", c.start, c.count), 1);
        std::vector<Rec> expected = before;
        // An interval held in part is appended whole, neither trimmed nor merged: 100050 with
        // count 100 is added beside alice:100000:100.
        if (!c.held) expected.push_back({"alice", c.start, c.count});
        EXPECT_EQ(records(), expected);
        // A range already held returns success without marking the database changed.
        EXPECT_EQ(subuid_db.changed, !c.held);
        sub_uid_unlock();
    }

    load("alice:100000:100\n", true);
    // Ranges of different owners may overlap: alice already holds these ten IDs.
    EXPECT_EQ(sub_uid_add_range("bob", 100000, 10), 1);
    EXPECT_EQ(records().back(), (Rec{"bob", 100000, 10}));
    // 1020 characters and ":1:1" make a line of 1024, one more than the parser accepts.
    const std::string too_long(1024 - std::string(":1:1").size(), 'a');
    // A colon or newline in the owner would change the fields or add a line to the file, and a
    // leading plus would make it a NIS line.
    for (const std::string owner :
         {"", "a:b", "eve\nroot:0:65536", "+eve", "-eve", too_long.c_str()}) {
        SCOPED_TRACE(owner.substr(0, 20));
        EXPECT_EQ(add_owner_range(&subuid_db, owner.c_str(), 1, 1), 0);
    }
    EXPECT_EQ(records().size(), 2u);
}

TEST_F(SubidDatabaseTest, ListingAndOwners) {
    // Written without load(), because the listing functions are called on a database the test has
    // not opened.
    write_file(TARVIK_PATH_SUBUID,
               "alice:100000:65536\nbob:100000:10\n5000:100005:1\nalice:300000:10\n0100:7:1\n");
    // A non-null start value shows that the call itself clears the pointer when there is nothing
    // to list.
    id_range *ranges = reinterpret_cast<id_range *>(1);
    EXPECT_EQ(list_owner_ranges("carol", ID_KIND_UID, &ranges), 0);
    EXPECT_EQ(ranges, nullptr);
    // The record of 5000 is not listed for alice: listing goes by owner name, unlike has_range on
    // this file.
    ASSERT_EQ(list_owner_ranges("alice", ID_KIND_UID, &ranges), 2);
    EXPECT_EQ(ranges[1].start, 300000u);
    std::free(ranges);
    EXPECT_EQ(list_owner_ranges("alice", static_cast<id_kind>(3), &ranges), -1);
    EXPECT_EQ(list_owner_ranges("alice", ID_KIND_GID, &ranges), -1);  // no gid file

    uid_t *owners = nullptr;
    // alice and 5000 both hold 100005 and are the same uid, which is reported once; bob adds 5001.
    ASSERT_EQ(find_subid_owners(100005, ID_KIND_UID, &owners), 2);
    EXPECT_EQ(owners[0], 5000u);
    EXPECT_EQ(owners[1], 5001u);
    std::free(owners);
    ASSERT_EQ(find_subid_owners(7, ID_KIND_UID, &owners), 1);
    EXPECT_EQ(owners[0], 100u);  // numeric owners are decimal
    std::free(owners);
    // Nobody holding the ID is a result of 0, distinct from the -1 of a failure.
    EXPECT_EQ(find_subid_owners(5, ID_KIND_UID, &owners), 0);

    // "5000x" is neither a known name nor a whole number. One such owner fails the call, even
    // though alice holds the ID too.
    write_file(TARVIK_PATH_SUBUID, "5000x:1:10\nalice:1:10\n");
    EXPECT_EQ(find_subid_owners(5, ID_KIND_UID, &owners), -1);
    EXPECT_EQ(owners, nullptr);
    // A numeric owner past 32 bits is nobody, not the uid it would wrap to.
    write_file(TARVIK_PATH_SUBUID, "4294967296:1:10\n");
    // 4294967296 is 2^32, which cut to 32 bits would be uid 0.
    EXPECT_EQ(find_subid_owners(5, ID_KIND_UID, &owners), -1);
    // Every failure leaves the caller's array pointer null.
    for (id_kind kind : {ID_KIND_GID, static_cast<id_kind>(3)}) {
        owners = reinterpret_cast<uid_t *>(1);
        EXPECT_EQ(find_subid_owners(5, kind, &owners), -1);
        EXPECT_EQ(owners, nullptr);
    }
}

}  // namespace
