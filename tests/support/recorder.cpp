// Stand-in for an external program: appends its argument and environment
// vectors and the user and group it ran as to "<own path>.calls" and exits
// with the status stored in "<own path>.status". Values are written
// length-prefixed so that any byte survives the round trip.
#include <unistd.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
void put(FILE *out, char tag, const char *text) {
    std::string value(text);
    std::fprintf(out, "%c%zu:", tag, value.size());
    std::fwrite(value.data(), 1, value.size(), out);
    std::fputc('\n', out);
}
}  // namespace

int main(int argc, char **argv, char **envp) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0) return 125;
    self[n] = '\0';
    std::string base(self);

    FILE *out = std::fopen((base + ".calls").c_str(), "a");
    if (out == nullptr) return 125;
    for (int i = 0; i < argc; ++i) put(out, 'a', argv[i]);
    for (char **e = envp; *e != nullptr; ++e) put(out, 'e', *e);
    put(out, 'u', std::to_string(getuid()).c_str());
    put(out, 'g', std::to_string(getgid()).c_str());
    std::fputs("-\n", out);
    std::fclose(out);

    int status = 0;
    if (FILE *in = std::fopen((base + ".status").c_str(), "r")) {
        if (std::fscanf(in, "%d", &status) != 1) status = 0;
        std::fclose(in);
    }
    return status;
}
