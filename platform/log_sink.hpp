#pragma once

// Lets tests observe system-log messages instead of sending them to syslog.
namespace tarvik::platform {
using SyslogSink = void (*)(int priority, const char *text);
// Returns the previous sink; null restores the real system log.
SyslogSink set_syslog_sink(SyslogSink sink);
}  // namespace tarvik::platform
