// The settings reader: file syntax, the typed calls, and the fallbacks for
// unset and malformed values.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "tarvik/getdef.h"
#include "tests/support/fixtures.hpp"

using namespace tarvik::test;
using namespace std::string_literals;

namespace {

class SettingsTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Each call rewrites the same file and names it again, so the values come from the new
    // content. The assertion leaves only this helper when it fails; the calling test goes on.
    void use(const std::string &content) {
        write_file(dir / "login.defs", content);
        ASSERT_EQ(setdef_config_file((dir / "login.defs").c_str()), 0);
    }
};

TEST_F(SettingsTest, FileSyntax) {
    // Covers comments, blank lines, tabs, trailing blanks, quotes, a repeated name and a carriage
    // return before the newline.
    use("# a comment line\n"
        "   # an indented comment\n"
        "\n"
        "MAIL_DIR /data/mail\n"
        "\tENV_PATH   PATH=/system/bin:/system/xbin  \t\n"
        "LOGIN_STRING \"%s's Password: \"\n"
        "ISSUE_FILE\n"
        "UID_MIN 500\n"
        "UID_MIN 1500\n"
        "CRLF_LINE yes\r\n");
    EXPECT_STREQ(getdef_str("MAIL_DIR"), "/data/mail");
    // Blanks around the value are dropped, while the equals sign and colons inside it are ordinary
    // text.
    EXPECT_STREQ(getdef_str("ENV_PATH"), "PATH=/system/bin:/system/xbin");
    // The quotes are removed but protect the blank before the closing one.
    EXPECT_STREQ(getdef_str("LOGIN_STRING"), "%s's Password: ");
    // A name without a value sets nothing.
    EXPECT_EQ(getdef_str("ISSUE_FILE"), nullptr);
    // The last line for a name wins.
    EXPECT_EQ(getdef_ulong("UID_MIN", 1000), 1500u);
    // The carriage return must not become part of the value, or "yes" would not match.
    EXPECT_TRUE(getdef_bool("CRLF_LINE"));
    EXPECT_EQ(getdef_str("MISSING"), nullptr);
    // Names are matched with their case, unlike the yes of a boolean.
    EXPECT_EQ(getdef_str("mail_dir"), nullptr);
}

TEST_F(SettingsTest, Booleans) {
    use("A yes\nB YES\nC Yes\nD no\nE NO\nF 1\nG true\nH yess\n");
    for (const char *name : {"A", "B", "C"}) EXPECT_TRUE(getdef_bool(name)) << name;
    // The whole value has to be yes, so "yess" is false, and so are "1" and "true". An unset name
    // is false too.
    for (const char *name : {"D", "E", "F", "G", "H", "UNSET"})
        EXPECT_FALSE(getdef_bool(name)) << name;
}

TEST_F(SettingsTest, NumbersAndTheirFallbacks) {
    // The s suffix makes a string of the full literal; a plain literal would end at the NUL and
    // lose the rest of that line.
    use("DEC 42\nOCT 0600\nHEX 0x1F\nNEG -5\nBAD 12abc\nEMPTY \"\"\nSPACE 1 2\n"
        "BIG 4294967296\nHUGE 99999999999999999999999\nFLOAT 1.5\n"
        "NUL 5\0junk\n"s);
    // A quoted empty value is set, unlike a name with no value at all, yet it is still no number
    // below.
    EXPECT_STREQ(getdef_str("EMPTY"), "");
    // A value is never read as the text before a NUL byte.
    EXPECT_EQ(getdef_str("NUL"), nullptr);
    EXPECT_EQ(getdef_num("DEC", 7), 42);
    // A leading 0 means octal, so 0600 is 384, and 0x1F is 31.
    EXPECT_EQ(getdef_num("OCT", 7), 0600);
    EXPECT_EQ(getdef_num("HEX", 7), 31);
    EXPECT_EQ(getdef_num("NEG", 7), -5);
    // The fallback replaces a value that is not wholly a number: "12abc" does not give 12. BIG is
    // 2 to the power 32, too large for an int, though the long calls below accept it.
    for (const char *name : {"BAD", "EMPTY", "SPACE", "BIG", "FLOAT", "NUL", "UNSET"})
        EXPECT_EQ(getdef_num(name, 7), 7) << name;

    EXPECT_EQ(getdef_long("BIG", -1), 4294967296L);
    EXPECT_EQ(getdef_long("NEG", 0), -5);
    // Too large even for a long, so the fallback is returned, not the nearest limit.
    EXPECT_EQ(getdef_long("HUGE", -1), -1);
    EXPECT_EQ(getdef_long("BAD", -1), -1);

    EXPECT_EQ(getdef_ulong("DEC", 1), 42u);
    EXPECT_EQ(getdef_ulong("BIG", 1), 4294967296UL);
    // A negative number is malformed for an unsigned setting.
    EXPECT_EQ(getdef_ulong("NEG", 1), 1u);
    EXPECT_EQ(getdef_ulong("HUGE", 1), 1u);
    EXPECT_EQ(getdef_ulong("NUL", 1), 1u);
    EXPECT_EQ(getdef_ulong("UNSET", 65536), 65536u);
}

TEST_F(SettingsTest, MissingFileLeavesEverythingUnset) {
    // Naming a file that does not exist succeeds, and each call then gives its fallback. Only a
    // null name is refused.
    ASSERT_EQ(setdef_config_file((dir / "absent").c_str()), 0);
    EXPECT_EQ(getdef_str("MAIL_DIR"), nullptr);
    EXPECT_FALSE(getdef_bool("FORCE_SHADOW"));
    EXPECT_EQ(getdef_ulong("SUB_UID_COUNT", 65536), 65536u);
    EXPECT_EQ(setdef_config_file(nullptr), -1);
}

// Texts handed out stay readable after another file is named.
TEST_F(SettingsTest, TextsOutliveASwitchOfFile) {
    use("MAIL_DIR /old\n");
    // The pointer is kept across the switch on purpose and read again at the end.
    const char *old_value = getdef_str("MAIL_DIR");
    write_file(dir / "second", "MAIL_DIR /new\n");
    ASSERT_EQ(setdef_config_file((dir / "second").c_str()), 0);
    EXPECT_STREQ(getdef_str("MAIL_DIR"), "/new");
    EXPECT_STREQ(old_value, "/old");
}

}  // namespace
