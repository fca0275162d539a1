#pragma once
// The line of the switch file that chooses the subid module, kept apart from
// loading the module so that a fuzzer can drive it in its own process.

#include <cstdio>
#include <string_view>

namespace tarvik::subid {

// Reads a switch file up to the first "subid:" line with something after
// it; that line decides, and later lines are never read. Owns the line.
class SwitchLine {
  public:
    explicit SwitchLine(std::FILE *file);
    ~SwitchLine();
    SwitchLine(const SwitchLine &) = delete;
    SwitchLine &operator=(const SwitchLine &) = delete;

    // Whether a line decided; if none did, the local files are used.
    bool decided() const { return decided_; }
    // The deciding line's first word; empty when it holds none.
    std::string_view word() const { return word_; }

  private:
    char *line_ = nullptr;
    size_t capacity_ = 0;
    bool decided_ = false;
    std::string_view word_;
};

}  // namespace tarvik::subid
