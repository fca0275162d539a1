#include "subid/switch_line.hpp"

#include <strings.h>

#include <cstdlib>

namespace tarvik::subid {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr std::string_view kWordEnd = " \n\t";

// Whether the line decides the selection (a "subid:" line with something
// after it); if so, word is its first word.
bool deciding_word(const char *line, size_t length, std::string_view &word) {
    if (length < 8 || line[0] == '#' || strncasecmp(line, "subid:", 6) != 0) return false;
    std::string_view rest(line + 6);  // a NUL byte ends the text, as for any C string
    size_t begin = rest.find_first_not_of(kWhiteSpace);
    if (begin == std::string_view::npos) return false;
    rest.remove_prefix(begin);
    word = rest.substr(0, rest.find_first_of(kWordEnd));
    return true;
}

}  // namespace

SwitchLine::SwitchLine(std::FILE *file) {
    ssize_t length;
    while ((length = getline(&line_, &capacity_, file)) >= 0) {
        if (deciding_word(line_, static_cast<size_t>(length), word_)) {
            decided_ = true;
            return;
        }
    }
}

SwitchLine::~SwitchLine() {
    std::free(line_);
}

}  // namespace tarvik::subid
