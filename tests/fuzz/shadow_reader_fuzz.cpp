// libFuzzer target for the sequential reader of the shadow file: the input
// is the file, which the reader opens at its fixed path (see fixed_file.hpp).
// getspent must give, line by line, the record that sgetspent makes of a
// line that the reader's buffer holds and that has no NUL byte, nothing for
// any other line, and nothing at the end; setspent, getspnam and the two
// parsers' storage are checked as sequential_reader.hpp says.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/paths.h"
#include "tarvik/shadow.h"
#include "tests/fuzz/fixed_file.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/sequential_reader.hpp"

namespace {

using tarvik::fuzz::expect;

// The reader's line buffer holds 1023 characters and the end of text.
constexpr size_t kLongestLine = 1023;

struct Shadow {
    std::string name, password;
    std::array<long, 6> numbers;
    unsigned long flag;
    bool operator==(const Shadow &) const = default;
};
using Record = std::optional<Shadow>;

Record record_of(const spwd *sp) {
    if (sp == nullptr) return std::nullopt;
    return Shadow{sp->sp_namp,
                  sp->sp_pwdp,
                  {sp->sp_lstchg, sp->sp_min, sp->sp_max, sp->sp_warn, sp->sp_inact, sp->sp_expire},
                  sp->sp_flag};
}

std::vector<Record> expected_records(std::string_view file) {
    std::vector<Record> records;
    for (const std::string_view line : tarvik::fuzz::lines_of(file)) {
        const bool held = line.size() <= kLongestLine && line.find('\0') == std::string_view::npos;
        records.push_back(held ? record_of(sgetspent(std::string(line).c_str())) : std::nullopt);
        if (const Record &record = records.back())
            expect(record->name.find_first_of(":\n") == std::string::npos &&
                       record->password.find_first_of(":\n") == std::string::npos,
                   "a record's text holds a separator");
    }
    return records;
}

constexpr tarvik::fuzz::SequentialReader<spwd, Shadow> kReader = {setspent, getspent,  endspent,
                                                                  getspnam, sgetspent, record_of};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tarvik::fuzz::redirect_to_scratch_file(TARVIK_PATH_SHADOW);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view file = tarvik::fuzz::text_of(data, size);
    tarvik::fuzz::write_scratch_file(file);
    tarvik::fuzz::check_sequential_reader(kReader, expected_records(file), "kept:pw:1:2:3:4:5:6:7",
                                          "other:pw2:7:6:5:4:3:2:1");
    return 0;
}
