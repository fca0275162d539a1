// libFuzzer target for the sequential reader of the gshadow file: the input
// is the file, which the reader opens at its fixed path (see fixed_file.hpp).
// getsgent must give, in order, the records that sgetsgent makes of the
// lines that are no NIS lines and hold no NUL byte, passing over the lines
// that are no records, and then nothing; no text of a record may hold a
// separator; setsgent, getsgnam and the two parsers' storage are checked as
// sequential_reader.hpp says.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/hostdb.h"
#include "tarvik/paths.h"
#include "tests/fuzz/fixed_file.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/sequential_reader.hpp"

namespace {

using tarvik::fuzz::expect;
using Texts = std::vector<std::string>;

struct Gshadow {
    std::string name, password;
    Texts admins, members;
    bool operator==(const Gshadow &) const = default;
};
using Record = std::optional<Gshadow>;

Texts list_of(char *const *list) {
    Texts items;
    for (; *list != nullptr; ++list) items.emplace_back(*list);
    return items;
}

Record record_of(const sgrp *sg) {
    if (sg == nullptr) return std::nullopt;
    return Gshadow{sg->sg_namp, sg->sg_passwd, list_of(sg->sg_adm), list_of(sg->sg_mem)};
}

bool holds_any(const std::string &text, const char *separators) {
    return text.find_first_of(separators) != std::string::npos;
}

void check_texts(const Gshadow &record) {
    expect(!record.name.empty() && !holds_any(record.name, ":\n") &&
               !holds_any(record.password, ":\n"),
           "a record's text holds a separator");
    for (const Texts *list : {&record.admins, &record.members})
        expect(std::none_of(
                   list->begin(), list->end(),
                   [](const std::string &item) { return item.empty() || holds_any(item, ",:\n"); }),
               "a record's list holds an empty item or a separator");
}

std::vector<Record> expected_records(std::string_view file) {
    std::vector<Record> records;
    for (const std::string_view line : tarvik::fuzz::lines_of(file)) {
        if (line.find('\0') != std::string_view::npos || line.starts_with('+') ||
            line.starts_with('-'))
            continue;
        if (const Record record = record_of(sgetsgent(std::string(line).c_str()))) {
            check_texts(*record);
            records.push_back(record);
        }
    }
    return records;
}

constexpr tarvik::fuzz::SequentialReader<sgrp, Gshadow> kReader = {setsgent, getsgent,  endsgent,
                                                                   getsgnam, sgetsgent, record_of};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tarvik::fuzz::redirect_to_scratch_file(TARVIK_PATH_GSHADOW);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view file = tarvik::fuzz::text_of(data, size);
    tarvik::fuzz::write_scratch_file(file);
    tarvik::fuzz::check_sequential_reader(
        kReader, expected_records(file), "kept:pw:root,adm:alice,bob", "other:pw2:carol:dave,erin");
    return 0;
}
