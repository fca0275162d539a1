// Module selection from the switch file. The selection happens once per
// process, so each case runs in a child process of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarvik/common.h"
#include "tarvik/subid.h"
#include "tests/support/fixtures.hpp"

namespace {
using namespace tarvik::test;

// The child sends both fields through a pipe as one text, log first, split at the byte \x01. A
// child that ends without sending that byte yields the answer "<child failed>".
struct Outcome {
    std::string log;     // what the selection wrote to the log stream
    std::string answer;  // what the probe reported
};

// Reads the stream back from its start through the same FILE, so it must be open for both writing
// and reading. The rewind is also what permits the switch from writing to reading.
std::string drain(FILE *file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    int c;
    while ((c = std::fgetc(file)) != EOF) text.push_back(static_cast<char>(c));
    return text;
}

// Selects with the given switch file (none when nullopt), then runs probe.
// below_a_file looks for the switch file below a plain file, where no
// file can be opened for another reason than its absence.
template <typename Probe>
Outcome select_in_child(const std::optional<std::string> &switch_text, Probe probe,
                        bool below_a_file = false) {
    TempDir dir;
    if (below_a_file) write_file(dir / "plain", "");
    const std::string path = dir / (below_a_file ? "plain/nsswitch.conf" : "nsswitch.conf");
    if (switch_text) write_file(path, *switch_text);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // Empties the stdio buffers before fork copies them; text still pending there could otherwise
    // be printed by both processes.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        FILE *log = std::tmpfile();
        // Set before the selection runs, so that its messages land in the temporary file and can
        // be compared.
        tarvik_logfd = log;
        subid_module_init(path.c_str());
        // The parent splits at the first \x01, so the log itself must not contain that byte.
        std::string text = drain(log) + '\x01' + probe();
        ssize_t ignored = write(fds[1], text.data(), text.size());
        (void)ignored;
        // Leaves without running destructors or exit handlers, so dir is cleaned up by the parent
        // alone and the child never returns into the test runner.
        _exit(0);
    }
    // The parent must give up its own write end, or the read loop below would never see end of
    // file.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(fds[0]);
    int status;
    // Waits only after reading to end of file; the other way round, a child blocked on a full pipe
    // would never exit.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // For example, "\x01files" has its mark at 0 and gives an empty log and the answer "files".
    size_t mark = text.find('\x01');
    if (mark == std::string::npos) return {text, "<child failed>"};
    return {text.substr(0, mark), text.substr(mark + 1)};
}

std::string which_source() {
    return active_subid_module != nullptr ? "module" : "files";
}

TEST(ModuleSelection, SwitchFileCases) {
    const std::string name50(50, 'm'), name51(51, 'm');
    struct Case {
        const char *label;
        std::optional<std::string> text;
        std::string log;
        std::string source;
    };
    // Where two lines compete, they name different sources, so the resulting source shows which
    // line decided.
    const std::vector<Case> cases = {
        {"no subid line", "passwd: files\ngroup: files\n", "", "files"},
        // Decides, or the later line would select the module.
        {"upper case files", "SUBID: files\nsubid: fixed\n", "", "files"},
        {"blank line is skipped", "subid:   \nsubid: fixed\n", "", "module"},
        {"comments and short lines skipped", "# subid: fixed\nsubid:\nsubid:fixed\n", "", "module"},
        {"first word decides", "subid: fixed files\n", "", "module"},
        {"first line decides", "subid: files\nsubid: fixed\n", "", "files"},
        {"tab separated, no newline", "subid:\tfixed", "", "module"},
        {"name too long", "subid: " + name51 + "\n",
         "Subid NSS module name too long (longer than 50 characters): " + name51 +
             "\nUsing files\n",
         "files"},
        {"missing entry symbol", "subid: partial\n",
         "libsubid_partial.so did not provide @find_subid_owners@\n", "files"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Outcome outcome = select_in_child(c.text, which_source);
        // The whole log is compared, so an unexpected extra message fails a case as well.
        EXPECT_EQ(outcome.log, c.log);
        EXPECT_EQ(outcome.answer, c.source);
    }
}

TEST(ModuleSelection, LoadFailuresFallBackToFiles) {
    // A name of exactly 50 characters is tried; the loader's reason is shown.
    for (const std::string &name : {std::string(50, 'm'), std::string("sss")}) {
        Outcome outcome = select_in_child("subid: " + name + "\n", which_source);
        const std::string library = "libsubid_" + name + ".so";
        // With position 0, rfind matches only at the very start, so this is a prefix check.
        EXPECT_EQ(outcome.log.rfind("Error opening " + library + ": ", 0), 0u) << outcome.log;
        // This is the wording of the C library's loader; the test relies on neither library being
        // installed.
        EXPECT_NE(outcome.log.find("cannot open shared object file"), std::string::npos);
        EXPECT_TRUE(outcome.log.ends_with("\nUsing files\n")) << outcome.log;
        EXPECT_EQ(outcome.answer, "files");
    }
}

// A device normally has no switch file: the files are used without a word.
// Any other failure to open it is reported, as a line of its own.
TEST(ModuleSelection, SwitchFileThatCannotBeOpened) {
    Outcome missing = select_in_child(std::nullopt, which_source);
    EXPECT_EQ(missing.log, "");
    EXPECT_EQ(missing.answer, "files");

    // Here a regular file stands where a directory is needed, so the open fails with ENOTDIR
    // instead of ENOENT.
    Outcome refused = select_in_child(std::nullopt, which_source, true);
    EXPECT_TRUE(refused.log.starts_with("Failed opening ")) << refused.log;
    EXPECT_TRUE(refused.log.ends_with("/plain/nsswitch.conf: Not a directory\n")) << refused.log;
    EXPECT_EQ(refused.answer, "files");
}

// The probe gathers its results in one string because an expectation failing inside the child
// would not reach the parent's test result.
TEST(ModuleSelection, ActiveModuleAnswersQueriesAndRefusesChanges) {
    Outcome outcome = select_in_child("subid: fixed\n", [] {
        std::string report;
        auto add = [&](const std::string &label, long long value) {
            report += label + "=" + std::to_string(value) + " ";
        };
        // The range starts at 500000 and holds 1000 IDs, so 500999 is the last one. A count of
        // 1001 would end at 501000, whose offset 1000 is no longer below the count.
        add("held", have_sub_uids("alice", 500000, 1000));
        add("past_end", have_sub_uids("alice", 500000, 1001));
        add("gid", have_sub_gids("alice", 700000, 10));
        add("failing", have_sub_uids("broken", 500000, 1));
        id_range *ranges = nullptr;
        int n = subid_list_uid_ranges("alice", &ranges);
        add("ranges", n);
        add("second_start", n >= 2 ? ranges[1].start : -1);
        std::free(ranges);
        // The failing module points ranges at its constant table, which must not be freed. The 0
        // expected for failed_list_array shows that the caller gets a null pointer instead.
        add("list_failure", subid_list_uid_ranges("broken", &ranges));
        add("failed_list_array", ranges != nullptr);
        uid_t *owners = nullptr;
        // 500001 lies in alice's first range, so the module allocates the pair 5000 and 1001,
        // which the probe must free.
        add("owners", subid_find_uid_owners(500001, &owners));
        add("first_owner", owners != nullptr ? owners[0] : -1);
        std::free(owners);
        add("owners_failure", subid_find_uid_owners(666, &owners));
        add("failed_owners_array", owners != nullptr);
        add("add", sub_uid_add_range("alice", 1, 1));
        add("remove", sub_gid_remove_range("alice", 1, 1));
        subid_record record{const_cast<char *>("alice"), 0, 10};
        add("claim", subid_claim_uid_range(&record, true));
        add("release", subid_release_gid_range(&record));
        return report;
    });
    EXPECT_EQ(outcome.log, "");
    EXPECT_EQ(outcome.answer,
              "held=1 past_end=0 gid=1 failing=0 ranges=2 second_start=600000 list_failure=-1 "
              "failed_list_array=0 owners=2 first_owner=5000 owners_failure=-1 "
              "failed_owners_array=0 add=-95 remove=-95 claim=0 release=0 ");
}

TEST(ModuleSelection, ConcurrentCallersShareOneSelection) {
    TempDir dir;
    // The first switch file has no subid line, so the selection made before the probe leaves
    // active_subid_module null.
    Outcome outcome = select_in_child("passwd: files\n", [&] {
        // The selection is already made; callers racing after it must all
        // see it, and none may run it again.
        const std::string second = dir / "second.conf";
        // This file would select the module, so a second selection would show up as a non-null
        // pointer.
        write_file(second, "subid: fixed\n");
        std::vector<std::thread> threads;
        // Starts each slot at a non-null value that is never dereferenced, so a slot left
        // unwritten fails the check too. Each thread writes only its own element, which needs no
        // lock.
        std::vector<subid_module *> seen(8, reinterpret_cast<subid_module *>(1));
        for (size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&, i] {
                subid_module_init(second.c_str());
                seen[i] = active_subid_module;
            });
        // All threads must finish before seen is read.
        for (auto &t : threads) t.join();
        for (auto *module : seen)
            if (module != nullptr) return std::string("selection ran again");
        return std::string(subid_module_ready() ? "ready" : "not ready");
    });
    EXPECT_EQ(outcome.answer, "ready");
}

}  // namespace
