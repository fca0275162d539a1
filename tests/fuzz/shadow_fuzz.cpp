// libFuzzer target for the shadow file: the input is a whole file. Every
// line must parse exactly as a separate reading of the line rules says; a
// record written out must read back the same; the sequential reader must
// agree with the line parser; fgetsx must stay inside its buffer; and the
// engine must keep the file as it was.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/shadow.h"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using tarvik::fuzz::expect;

std::optional<long> whole_long(const std::string &text) {
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (*end != '\0' || errno == ERANGE) return std::nullopt;
    return value;
}

// The line rules, written from the other end: split at every ':' first,
// then count the fields the way the format does.
std::optional<spwd> reference_parse(const char *line, std::vector<std::string> &fields) {
    std::string text(line, strnlen(line, 1024));
    if (text.size() >= 1024) return std::nullopt;
    if (const size_t newline = text.rfind('\n'); newline != std::string::npos) text.resize(newline);
    fields.clear();
    for (size_t start = 0;;) {
        const size_t colon = text.find(':', start);
        fields.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // A trailing ':' ends the last field rather than opening a new one.
    if (fields.back().empty()) fields.pop_back();
    if (fields.size() == 8) fields.emplace_back();
    if (fields.size() != 9 && fields.size() != 5) return std::nullopt;

    spwd record{};
    long *numbers[] = {&record.sp_lstchg, &record.sp_min,   &record.sp_max,
                       &record.sp_warn,   &record.sp_inact, &record.sp_expire};
    for (size_t i = 0; i < 6; ++i) {
        *numbers[i] = -1;
        if (i + 2 >= fields.size() || fields[i + 2].empty()) continue;
        const auto value = whole_long(fields[i + 2]);
        if (!value || *value < 0) return std::nullopt;
        *numbers[i] = *value;
    }
    record.sp_flag = ~0UL;
    if (fields.size() == 9 && !fields[8].empty()) {
        const auto flag = whole_long(fields[8]);
        if (!flag) return std::nullopt;
        record.sp_flag = static_cast<unsigned long>(*flag);
    }
    return record;
}

bool same_numbers(const spwd &a, const spwd &b) {
    return a.sp_lstchg == b.sp_lstchg && a.sp_min == b.sp_min && a.sp_max == b.sp_max &&
           a.sp_warn == b.sp_warn && a.sp_inact == b.sp_inact && a.sp_expire == b.sp_expire &&
           a.sp_flag == b.sp_flag;
}

bool same_record(const spwd &a, const spwd &b) {
    return std::strcmp(a.sp_namp, b.sp_namp) == 0 && std::strcmp(a.sp_pwdp, b.sp_pwdp) == 0 &&
           same_numbers(a, b);
}

// The record written by the database's put reads back as itself.
void check_written(const spwd &record) {
    const spwd copy = record;
    const std::string name = record.sp_namp, password = record.sp_pwdp;
    tarvik::fuzz::MemoryStream out;
    if (shadow_db.ops->put(&copy, out.stream()) != 0) return;
    const std::string line = out.text();
    expect(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
           "a written record is not one line");
    const spwd *again = sgetspent(line.c_str());
    expect(again != nullptr, "a written record does not read back");
    expect(name == again->sp_namp && password == again->sp_pwdp && same_numbers(copy, *again),
           "a written record reads back changed");
}

void check_line(std::string_view line) {
    const std::string text(line);
    std::vector<std::string> fields;
    const auto expected = reference_parse(text.c_str(), fields);
    const spwd *parsed = sgetspent(text.c_str());
    expect(expected.has_value() == (parsed != nullptr), "sgetspent accepts the wrong lines");
    if (parsed == nullptr) return;
    expect(fields[0] == parsed->sp_namp && fields[1] == parsed->sp_pwdp,
           "sgetspent gives the wrong texts");
    expect(same_numbers(*expected, *parsed), "sgetspent gives the wrong numbers");
    check_written(*parsed);
}

// The sequential reader takes the file a line at a time: a line it can
// hold is the record the line parser makes of it; one holding a NUL byte
// or too long for its buffer is no record.
void check_sequential(std::string_view text) {
    if (text.empty()) return;
    std::string copy(text);
    std::FILE *stream = fmemopen(copy.data(), copy.size(), "r");
    if (stream == nullptr) tarvik::fuzz::fail("fmemopen");
    for (const std::string_view line : tarvik::fuzz::lines_of(text)) {
        const spwd *read = fgetspent(stream);
        const std::string line_text(line);
        const spwd *parsed = line.size() < 1024 && line.find('\0') == std::string_view::npos
                                 ? sgetspent(line_text.c_str())
                                 : nullptr;
        expect((read == nullptr) == (parsed == nullptr), "fgetspent accepts the wrong lines");
        if (read != nullptr) expect(same_record(*read, *parsed), "fgetspent gives another record");
    }
    expect(fgetspent(stream) == nullptr, "fgetspent reads past the end");
    std::fclose(stream);
}

// Continued lines are joined into the caller's buffer, never past it, and
// every call that succeeds consumes some of the file.
void check_continuation(std::string_view text) {
    if (text.size() < 2) return;
    const int size = 1 + static_cast<unsigned char>(text[0]) % 64;
    std::string copy(text.substr(1));
    std::FILE *stream = fmemopen(copy.data(), copy.size(), "r");
    if (stream == nullptr) tarvik::fuzz::fail("fmemopen");
    std::vector<char> buffer(static_cast<size_t>(size));
    long position = 0;
    while (fgetsx(buffer.data(), size, stream) != nullptr) {
        expect(strnlen(buffer.data(), buffer.size()) < buffer.size(),
               "fgetsx leaves no terminator");
        expect(std::ftell(stream) > position, "fgetsx succeeds without reading");
        position = std::ftell(stream);
    }
    std::fclose(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text = tarvik::fuzz::text_of(data, size);
    for (const std::string_view line : tarvik::fuzz::lines_of(text)) check_line(line);
    check_sequential(text);
    check_continuation(text);
    tarvik::fuzz::check_database_file(shadow_db, text, [](const void *parsed, const void *kept) {
        expect(same_record(*static_cast<const spwd *>(parsed), *static_cast<const spwd *>(kept)),
               "the engine keeps another record than the parser made");
    });
    return 0;
}
