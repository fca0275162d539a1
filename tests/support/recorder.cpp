// Stand-in for an external program: appends its argument and environment
// vectors and the user and group it ran as to "<own path>.calls" and exits
// with the status stored in "<own path>.status". With "<own path>.group"
// present, only processes of that process group are answered. Values are written
// length-prefixed so that any byte survives the round trip.
#include <unistd.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
void put(FILE *out, char tag, const std::string &value) {
    std::fprintf(out, "%c%zu:", tag, value.size());
    std::fwrite(value.data(), 1, value.size(), out);
    std::fputc('\n', out);
}

// The environment exactly as the caller passed it to execve, which the
// kernel keeps: a user-mode emulator (qemu-user, running the suite built
// for another architecture) hands the program the same variables in
// reverse order. envp when /proc cannot tell.
std::vector<std::string> environment_as_passed(char **envp) {
    std::vector<std::string> result;
    if (FILE *in = std::fopen("/proc/self/environ", "r")) {
        std::string entry;
        for (int c; (c = std::fgetc(in)) != EOF;) {
            if (c != '\0') {
                entry += static_cast<char>(c);
                continue;
            }
            result.push_back(entry);
            entry.clear();
        }
        std::fclose(in);
        return result;
    }
    for (char **e = envp; *e != nullptr; ++e) result.emplace_back(*e);
    return result;
}
}  // namespace

int main(int argc, char **argv, char **envp) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0) return 125;
    self[n] = '\0';
    std::string base(self);

    // Installed for one test only: any other process finds no program.
    if (FILE *in = std::fopen((base + ".group").c_str(), "r")) {
        long group = 0;
        bool readable = std::fscanf(in, "%ld", &group) == 1;
        std::fclose(in);
        if (!readable || group != static_cast<long>(getpgrp())) return 127;
    }

    FILE *out = std::fopen((base + ".calls").c_str(), "a");
    if (out == nullptr) return 125;
    for (int i = 0; i < argc; ++i) put(out, 'a', argv[i]);
    for (const std::string &entry : environment_as_passed(envp)) put(out, 'e', entry);
    put(out, 'u', std::to_string(getuid()));
    put(out, 'g', std::to_string(getgid()));
    std::fputs("-\n", out);
    std::fclose(out);

    int status = 0;
    if (FILE *in = std::fopen((base + ".status").c_str(), "r")) {
        if (std::fscanf(in, "%d", &status) != 1) status = 0;
        std::fclose(in);
    }
    return status;
}
