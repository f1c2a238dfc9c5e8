#pragma once
// The RSVP stack's own log lines and privilege hooks: plain functions its owner installs.

#include <sstream>
#include <string>

namespace kiv {

// Severities: 1 error, 2 error with the socket error text, 3 warning, 4 information,
// 5 information with the socket error text.
using rsvp_log_function = void (*)(int severity, const char* text);
using rsvp_privilege_hook = void (*)();

void rsvp_ep_api_set_log_function(rsvp_log_function output);
void rsvp_ep_api_set_log_level(int level);
int rsvp_ep_api_get_log_level();
// Installs the pair run around raw-socket creation and IPv6 sends; the previous pair goes to the
// out places that are given.
void rsvp_ep_api_set_privilege_hooks(rsvp_privilege_hook raise, rsvp_privilege_hook reduce,
                                     rsvp_privilege_hook* oldRaise = nullptr, rsvp_privilege_hook* oldReduce = nullptr);

bool rsvp_log_enabled(int severity);
// "<operation>:<position>:<text>", plus the last socket error's text for severities 2 and 5.
void rsvp_log_line(int severity, const char* operation, int position, const std::string& text);
void rsvp_privilege_raise();
void rsvp_privilege_reduce();

// Raises for its lifetime: the reduce hook runs on every way out, failures included.
class RsvpPrivilege {
public:
    RsvpPrivilege() { rsvp_privilege_raise(); }
    ~RsvpPrivilege() { rsvp_privilege_reduce(); }
    RsvpPrivilege(const RsvpPrivilege&) = delete;
    RsvpPrivilege& operator=(const RsvpPrivilege&) = delete;
};

} // namespace kiv

// The text is built only when the level lets the line through, and in a function of its own, so
// that the stream stays out of the caller's frame: checks on the receive path log only when they
// refuse something.
#define RSVP_LOG(severity, parts)                                                                   \
    do {                                                                                            \
        if (::kiv::rsvp_log_enabled(severity)) {                                                    \
            const char* rsvpLogOperation_ = __func__;                                               \
            [&]() __attribute__((cold, noinline)) {                                                 \
                std::ostringstream rsvpLogText_;                                                    \
                rsvpLogText_ << parts;                                                              \
                ::kiv::rsvp_log_line(severity, rsvpLogOperation_, __LINE__, rsvpLogText_.str());    \
            }();                                                                                    \
        }                                                                                           \
    } while (0)
