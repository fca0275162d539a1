#include <syslog.h>
#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/log_sink.hpp"
#include "tarvik/common.h"

namespace {
tarvik::platform::SyslogSink g_sink = nullptr;
}

namespace tarvik::platform {
SyslogSink set_syslog_sink(SyslogSink sink) {
    SyslogSink previous = g_sink;
    g_sink = sink;
    return previous;
}
}  // namespace tarvik::platform

extern "C" void tarvik_syslog(int priority, const char *format, ...) {
    // Copy the name: the next setlocale may overwrite the storage it points to.
    const char *current = setlocale(LC_ALL, nullptr);
    char *saved = current != nullptr ? strdup(current) : nullptr;
    // Without a copy the caller's locale could not be put back: better a
    // message in that locale than a process left in another one.
    if (saved != nullptr) setlocale(LC_ALL, "C");

    va_list args;
    va_start(args, format);
    if (g_sink != nullptr) {
        char text[1024];
        vsnprintf(text, sizeof text, format, args);
        g_sink(priority, text);
    } else {
        vsyslog(priority, format, args);
    }
    va_end(args);

    if (saved != nullptr) {
        setlocale(LC_ALL, saved);
        free(saved);
    }
}

extern "C" const char *tarvik_gettext(const char *msgid) {
    return msgid;
}
