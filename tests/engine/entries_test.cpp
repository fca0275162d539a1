// Name-based and positional changes, ordering, and what write-back makes of them.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/internal.hpp"
#include "tests/engine/test_db.hpp"
#include "tests/support/fixtures.hpp"

using namespace tarvik::test;

namespace {

// Each test loads a small text into a key-value database, changes entries by name or by position,
// and compares the file that closing writes. load takes the lock before opening, since a
// read-write open without it is refused; write_back closes and returns the file's text; TearDown
// closes what is still open and then unlocks. A changed or added record is written as name:=value
// while an untouched line comes back as read, so the "=" in an expected text shows which lines
// were made anew.
class EntriesTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir / "db";
    commonio_db db = make_kv_db(path);

    // A failing ASSERT_EQ returns from this helper only, so the test body still runs on after it.
    void load(const std::string &content) {
        write_file(path, content);
        ASSERT_EQ(commonio_lock(&db), 1);
        ASSERT_EQ(commonio_open(&db, O_RDWR), 1);
    }
    // EXPECT_EQ is needed here because ASSERT_EQ cannot be used in a function that returns a
    // value.
    std::string write_back() {
        EXPECT_EQ(commonio_close(&db), 1);
        return read_file(path);
    }
    int update(const char *name, const char *value) {
        // This record is gone when the helper returns, so later checks on the entry rely on the
        // copy the database made with its table's dup.
        KvRecord r{name, value};
        kv_record view = r.view();
        return commonio_update(&db, &view);
    }
    int append(const char *name, const char *value) {
        KvRecord r{name, value};
        kv_record view = r.view();
        return commonio_append(&db, &view);
    }
    // Orders the loaded database after a reference file of this content.
    void sort_after(const std::string &reference) {
        std::string ref_path = dir / "ref";
        write_file(ref_path, reference);
        commonio_db ref = make_kv_db(ref_path);
        ASSERT_EQ(commonio_open(&ref, O_RDONLY), 1);
        // Sorting returns 0 on success, unlike lock, open and close, which return 1.
        ASSERT_EQ(commonio_sort_wrt(&db, &ref), 0);
        commonio_close(&ref);
    }
    void TearDown() override {
        if (db.is_open) commonio_close(&db);
        commonio_unlock(&db);
    }
};

TEST_F(EntriesTest, UpdateInsertsBeforeNisLinesAppendGoesAfter) {
    load("a:1\n+\n+extra\n");
    // The new record goes before the first line starting with "+", while append ignores those
    // lines and puts its record at the very end.
    ASSERT_EQ(update("new", "2"), 1);
    ASSERT_EQ(append("last", "3"), 1);
    EXPECT_EQ(write_back(), "a:1\nnew:=2\n+\n+extra\nlast:=3\n");
}

TEST_F(EntriesTest, UpdateOfExistingNameKeepsItsPlace) {
    load("a:1\nb:2\nc:3\n");
    ASSERT_EQ(update("b", "20"), 1);
    // A successful update leaves the cursor on the entry it replaced.
    EXPECT_EQ(static_cast<const kv_record *>(db.cursor->eptr)->value, std::string("20"));
    EXPECT_EQ(write_back(), "a:1\nb:=20\nc:3\n");
}

TEST_F(EntriesTest, DuplicateNamesAreRefusedWithoutChange) {
    load("dup:1\nother:2\ndup:3\n");
    {
        LogCapture log;
        EXPECT_EQ(update("dup", "9"), 0);
        EXPECT_EQ(commonio_remove(&db, "dup"), 0);
        // Both the update and the removal log this message, so the text is expected twice.
        const std::string message =
            "Multiple entries named 'dup' in " + path + ". Please fix this with pwck or grpck.\n";
        EXPECT_EQ(log.text(), message + message);
    }
    // Lookup does not refuse duplicates: it returns the first of them, still holding 1 rather than
    // 9.
    auto *found = static_cast<const kv_record *>(commonio_locate(&db, "dup"));
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->value, "1");
    EXPECT_FALSE(db.changed);
}

TEST_F(EntriesTest, RemoveAndLocateOfAbsentName) {
    load("a:1\n");
    // errno is cleared so that a value left by an earlier call cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(commonio_remove(&db, "zz"), 0);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(commonio_locate(&db, "zz"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(commonio_remove(&db, "a"), 1);
    EXPECT_EQ(write_back(), "");
}

TEST_F(EntriesTest, LocateLeavesTheCursorOnTheEntryFound) {
    load("a:1\nb:2\nc:3\n");
    const void *found = commonio_locate(&db, "b");
    ASSERT_NE(found, nullptr);
    ASSERT_NE(db.cursor, nullptr);
    EXPECT_EQ(db.cursor->eptr, found);
    auto *next = static_cast<const kv_record *>(commonio_next(&db));
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next->name, "c");

    // commonio_next moved the cursor on to c, so b is located again before its entry is taken from
    // the cursor.
    ASSERT_NE(commonio_locate(&db, "b"), nullptr);
    commonio_entry *entry = db.cursor;
    // Deleting only unlinks the entry; the caller then owns it and must release it with
    // free_entry.
    commonio_del_entry(&db, entry);
    tarvik::engine::free_entry(&db, entry);
    EXPECT_EQ(write_back(), "a:1\nc:3\n");
}

TEST_F(EntriesTest, ChangesNeedAWritableLoadedDatabase) {
    write_file(path, "a:1\n");
    KvRecord r{"a", "2"};
    kv_record view = r.view();
    errno = 0;
    EXPECT_EQ(commonio_update(&db, &view), 0);
    EXPECT_EQ(errno, EINVAL);

    // A read-only open needs no lock, but the loaded list still refuses all three kinds of change.
    ASSERT_EQ(commonio_open(&db, O_RDONLY), 1);
    for (int result :
         {commonio_update(&db, &view), commonio_append(&db, &view), commonio_remove(&db, "a")}) {
        EXPECT_EQ(result, 0);
    }
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(EntriesTest, DeletingTheCurrentEntryKeepsIterationGoing) {
    load("a:1\nb:2\nc:3\n");
    std::string seen;
    commonio_rewind(&db);
    while (auto *r = static_cast<const kv_record *>(commonio_next(&db))) {
        seen += r->name;
        if (std::strcmp(r->name, "c") != 0) {
            // The cursor is on the entry just returned. Removing a and then b must still let the
            // next call reach b and then c, so the loop sees "abc" though only c remains.
            commonio_entry *entry = db.cursor;
            commonio_entry *after = entry->next;
            commonio_del_entry(&db, entry);
            // A walk along the links that holds the unlinked entry goes on too.
            EXPECT_EQ(entry->next, after);
            tarvik::engine::free_entry(&db, entry);
        }
    }
    EXPECT_EQ(seen, "abc");
    EXPECT_EQ(write_back(), "c:3\n");
}

int g_live_records = 0;
// A failed copy is not counted, as there would be nothing to release for it.
void *counted_dup(const void *record) {
    void *copy = kv_ops.dup(record);
    if (copy != nullptr) ++g_live_records;
    return copy;
}
void counted_free(void *record) {
    --g_live_records;
    kv_ops.free(record);
}

// Each copy the database makes is released exactly once, whether its entry
// was loaded or made in memory, replaced or removed.
TEST_F(EntriesTest, RecordsAreReleasedOnceWhateverMadeThem) {
    commonio_ops counted = kv_ops;
    counted.dup = counted_dup;
    counted.free = counted_free;
    // The table is a local of this test, so the database must be closed before the test returns;
    // write_back does that.
    db.ops = &counted;
    g_live_records = 0;
    load("a:1\nb:2\nc:3\n");
    ASSERT_EQ(update("b", "20"), 1);
    ASSERT_EQ(update("new", "1"), 1);
    ASSERT_EQ(append("tail", "2"), 1);
    ASSERT_EQ(commonio_remove(&db, "a"), 1);
    ASSERT_EQ(commonio_remove(&db, "new"), 1);
    // Three loaded copies, one made and one released for b, two added, and two released by the
    // removals: 3 + 1 - 1 + 2 - 2 = 3.
    EXPECT_EQ(g_live_records, 3);
    EXPECT_EQ(write_back(), "b:=20\nc:3\ntail:=2\n");
    EXPECT_EQ(g_live_records, 0);
}

// The sort passes pointers to elements of an array of entry pointers, hence the double
// indirection. With only the first entry unparsed the result is 1 - 0 = 1, which puts it later;
// two unparsed entries compare equal.
int by_name(const void *a, const void *b) {
    auto *ea = *static_cast<commonio_entry *const *>(a);
    auto *eb = *static_cast<commonio_entry *const *>(b);
    // Unparsed lines before the first NIS line sort last.
    if (ea->eptr == nullptr || eb->eptr == nullptr)
        return (ea->eptr == nullptr) - (eb->eptr == nullptr);
    return std::strcmp(static_cast<kv_record *>(ea->eptr)->name,
                       static_cast<kv_record *>(eb->eptr)->name);
}

TEST_F(EntriesTest, SortStopsAtTheFirstNisLine) {
    load("c:3\na:1\nb:2\n+nis\nz:26\ny:25\n");
    ASSERT_EQ(commonio_sort(&db, by_name), 0);
    // After the sort the update must still find the first NIS line and insert before it; z and y
    // behind that line keep their unsorted order.
    ASSERT_EQ(update("m", "13"), 1);
    EXPECT_EQ(db.tail->prev->next, db.tail);
    EXPECT_EQ(write_back(), "a:1\nb:2\nc:3\nm:=13\n+nis\nz:26\ny:25\n");
}

TEST_F(EntriesTest, SortOfOneEntryIsNoChange) {
    // Only one entry stands before the "+" line, so there is nothing to order.
    load("only:1\n+\nx:2\n");
    EXPECT_EQ(commonio_sort(&db, by_name), 0);
    EXPECT_FALSE(db.changed);
}

TEST_F(EntriesTest, SortOfOrderedEntriesStillCountsAsAChange) {
    load("a:1\nb:2\n+\nz:0\n");
    ASSERT_EQ(commonio_sort(&db, by_name), 0);
    EXPECT_TRUE(db.changed);
    EXPECT_EQ(write_back(), "a:1\nb:2\n+\nz:0\n");
    // The backup shows that closing really wrote the file, although its content is the same.
    EXPECT_TRUE(file_exists(path + "-"));
}

TEST_F(EntriesTest, SortWrtFollowsTheReferenceOrder) {
    load("bob:2\nnot a record\nalice:1\ndave:4\ncarol:3\n");
    // The reference's "+" line matches nothing. Carol, alice and bob take the reference's order;
    // the unparsed line and dave, which it does not name, follow in their old order.
    sort_after("carol:x\n+\nalice:x\nbob:x\n");
    ASSERT_EQ(update("erin", "5"), 1);

    // Walk backwards too: the links must agree in both directions.
    std::string backwards;
    for (commonio_entry *e = db.tail; e != nullptr; e = e->prev) {
        backwards += e->eptr ? static_cast<kv_record *>(e->eptr)->name : "-";
        backwards += " ";
    }
    EXPECT_EQ(backwards, "erin dave - bob alice carol ");
    EXPECT_EQ(write_back(), "carol:3\nalice:1\nbob:2\nnot a record\ndave:4\nerin:=5\n");
}

TEST_F(EntriesTest, SortWrtMovingEveryEntry) {
    load("a:1\nb:2\n");
    sort_after("b:x\na:x\n");
    // Both ends of the list change here, so the new head and tail must not keep links from their
    // former places.
    EXPECT_EQ(db.head->prev, nullptr);
    EXPECT_EQ(db.tail->next, nullptr);
    EXPECT_EQ(write_back(), "b:2\na:1\n");
}

}  // namespace
