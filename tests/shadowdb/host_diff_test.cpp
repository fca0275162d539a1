// Our sgetspent beside the host C library's own on one corpus of lines.
// They are separate implementations: ours follows our rules, and every line
// on which the two disagree says why.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "tarvik/shadow.h"
#include "tests/shadowdb/shadow_text.hpp"

namespace {

using Parser = spwd *(*)(const char *);

// Our definition takes the name sgetspent in this program, so the host's is
// looked up in the C library itself.
Parser host_sgetspent() {
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (libc == nullptr) return nullptr;
    return reinterpret_cast<Parser>(dlsym(libc, "sgetspent"));
}

struct Case {
    const char *line;
    const char *why_different;  // null: both must give the same record
};

// Lines whose numbers overflow 64 bits are left out: the host library takes
// the range error for a buffer that is too small and retries with ever
// larger buffers until memory runs out. Our parser refuses them (see the
// parse tests).
const Case kCorpus[] = {
    {"root:*:19000:0:99999:7:::", nullptr},
    {"alice:$6$h:19000::::::", nullptr},
    {"alice:pw:1:2:3:4:5:6:7", nullptr},
    {"bin:x:::::::", nullptr},
    {"::::::::", nullptr},
    {"alice:pw:19000:0:99999", nullptr},
    {"alice:pw:19000:0:99999:", nullptr},
    {"alice:pw:19000:0:", nullptr},
    {"alice:pw:1:2:3:4:5:6", nullptr},
    {"alice:pw:1:2:3:4:5:6:", nullptr},
    {"alice:pw:1:2:3:4:5:6:7:8", nullptr},
    {"alice:pw:1:2:3:4:5:6:7::", nullptr},
    {"", nullptr},
    {"alice", nullptr},
    {"alice:pw:1:2:3:4", nullptr},
    {"alice:pw:-1::::::", nullptr},
    {"alice:pw::::-1:::", nullptr},
    {"alice:pw:-0::::::", nullptr},
    {"alice:pw:19a::::::", nullptr},
    {"alice:pw:0x::::::", nullptr},
    {"alice:pw:12 ::::::", nullptr},
    {"alice:pw: 12::::::", nullptr},
    {"alice:pw:+12::::::", nullptr},
    {"alice:pw:::::::zz", nullptr},
    {"alice:pw:::::::4294967295", nullptr},
    {"alice:pw:1::::::\nrest", nullptr},
    {"alice:pw:1:2:3:4:5:6:7:",
     "a single colon after the ninth field is ignored by ours; the host refuses it"},
    {"alice:pw:::::::-5",
     "ours keeps a negative flag as its two's complement; the host "
     "reads the flag as an unsigned decimal number and refuses it"},
    {"alice:pw:::::::-1", "as above: -1 is all bits set for ours, refused by the host"},
    {"alice:pw:010::::::",
     "ours reads numbers in C notation, 010 being octal 8; the host "
     "reads decimal 10"},
    {"alice:pw:0x10::::::",
     "ours reads 0x10 as hexadecimal 16; the host reads decimal "
     "digits only and refuses it"},
    {"alice:pw:08::::::", "08 is a malformed octal number for ours; decimal 8 for the host"},
    {"alice:pw:4294967296::::::",
     "ours takes any day number of the signed 64-bit range; the host refuses one beyond 32 bits"},
    {"alice:pw:9223372036854775807::::::", "as above, at the top of the 64-bit range"},
};

TEST(ShadowParseBesideHost, AgreesExceptWhereExplained) {
    const Parser host = host_sgetspent();
    ASSERT_NE(host, nullptr);
    ASSERT_NE(host, &sgetspent);
    for (const auto &c : kCorpus) {
        const std::string ours = shadow_text(sgetspent(c.line));
        const std::string theirs = shadow_text(host(c.line));
        if (c.why_different == nullptr) {
            EXPECT_EQ(ours, theirs) << "line: " << c.line;
        } else {
            EXPECT_NE(ours, theirs) << "line: " << c.line << " (" << c.why_different << ")";
        }
    }
}

}  // namespace
