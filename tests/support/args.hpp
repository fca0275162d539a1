#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarvik::test {

// An argument vector as a program's main receives it, built from texts.
struct Args {
    std::vector<std::string> texts;
    std::vector<char *> pointers;
    explicit Args(std::vector<std::string> list) : texts(std::move(list)) {
        for (std::string &text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(texts.size()); }
    char **argv() { return pointers.data(); }
};

}  // namespace tarvik::test
