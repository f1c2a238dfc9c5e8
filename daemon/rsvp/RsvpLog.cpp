/*
 * Keeps the RSVP stack's log sink, log level and privilege hook pair in file-local variables and
 * formats its log lines through them. The setters replace a null sink with the stderr writer and
 * null hooks with a no-op, so the output and hook pointers are never null when called.
 */
#include "rsvp/RsvpLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kiv {

namespace {

void standardErrorOutput(int severity, const char* text)
{
    const char* label = "UNKNOWN";
    // Severities 1 and 2 print ERROR, 3 WARNING, 4 and 5 INFO; any other value, such as 0 or 6,
    // prints UNKNOWN.
    if (severity == 1 || severity == 2)
        label = "ERROR";
    else if (severity == 3)
        label = "WARNING";
    else if (severity == 4 || severity == 5)
        label = "INFO";
    std::fprintf(stderr, "%s: %s\n", label, text);
}

void nothing() {}

rsvp_log_function logOutput = standardErrorOutput;
// The default 255 lets every severity from 1 to 5 through, since a line passes when severity <=
// level.
int logLevel = 255;
rsvp_privilege_hook raiseHook = nothing;
rsvp_privilege_hook reduceHook = nothing;

} // namespace

void rsvp_ep_api_set_log_function(rsvp_log_function output) { logOutput = output ? output : standardErrorOutput; }
void rsvp_ep_api_set_log_level(int level) { logLevel = level; }
int rsvp_ep_api_get_log_level() { return logLevel; }

void rsvp_ep_api_set_privilege_hooks(rsvp_privilege_hook raise, rsvp_privilege_hook reduce,
                                     rsvp_privilege_hook* oldRaise, rsvp_privilege_hook* oldReduce)
{
    // The previous hooks are read out before replacement so the caller can reinstall them later.
    if (oldRaise)
        *oldRaise = raiseHook;
    if (oldReduce)
        *oldReduce = reduceHook;
    raiseHook = raise ? raise : nothing;
    reduceHook = reduce ? reduce : nothing;
}

// Lower numbers are more severe: level 3 passes severities 1 to 3 and drops 4 and 5, and level 0
// drops all of them.
bool rsvp_log_enabled(int severity) { return severity <= logLevel; }

void rsvp_log_line(int severity, const char* operation, int position, const std::string& text)
{
    // Read before anything below can touch errno.
    const int error = errno;
    // For example, operation "send", position 42 and text "x" give "send:42:x".
    std::string line = std::string(operation) + ':' + std::to_string(position) + ':' + text;
    if (severity == 2 || severity == 5) {
        const char* system = std::strerror(error);
        std::string reason = system ? std::string(system) : "unknown error " + std::to_string(error);
        // Keeps only the text before the first carriage return; without one, find returns npos and
        // the whole text stays.
        reason = reason.substr(0, reason.find('\r'));
        line += ' ' + reason;
    }
    logOutput(severity, line.c_str());
}

void rsvp_privilege_raise() { raiseHook(); }
void rsvp_privilege_reduce() { reduceHook(); }

} // namespace kiv
