/*
 * Checks a hopscan session request and returns an empty string when it is acceptable, or a message
 * naming the first rule it breaks. The checks run in order: the profile type range, the limits on
 * reverse sessions, the report cache size against a limit read from the statistics, the timer
 * ranges, how the timers relate to each other, and then the checks specific to the VM-TCP and
 * VM-RTP profiles, including the flow's protocol. Only the first failure is reported.
 */
#include "pathtrace/SessionConfiguration.h"

#include "pathtrace/HopscanStatistics.h"

#include "core/FiveTuple.h"

#include <QStringList>

namespace kiv {

namespace {

// Seconds a timer can run (its milliseconds fit in a signed 32-bit number).
constexpr uint64_t maxTimerSeconds = 2147483;
// The inactivity time-out travels in a 16-bit field.
constexpr uint64_t maxInactivityTimeout = 65535;
// Valid profile types run from 0 to this value.
constexpr int lastProfileType = KIV_HS_PROFILE_HOP_DISCOVERY;

// Fills %1 with a number; the second overload fills %1 and %2.
QString arg(const char* text, uint64_t a)
{
    return QString::fromLatin1(text).arg(a);
}

QString arg(const char* text, uint64_t a, uint64_t b)
{
    return QString::fromLatin1(text).arg(a).arg(b);
}

QString checkInterval(uint32_t interval, uint32_t collectPeriod)
{
    // For example, 15 with a collection period of 60 passes, 12 fails for not being a multiple of
    // 5, and 60 with a period of 30 fails.
    if (interval < 10 || interval > 120 || interval % 5 != 0 || interval > collectPeriod)
        return arg("monitoring_interval (%1) should be at least 10s, at most 120s, a multiple of 5s and less than or "
                   "equal to the collection_period (%2)",
                   interval, collectPeriod);
    return QString();
}

bool readUInt32(const QString& text, uint32_t& value)
{
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok, 10);
    // Text that does not start with a digit, such as a sign or a space, is rejected; so are values
    // above 2^32 - 1.
    if (!ok || text.isEmpty() || !text.at(0).isDigit() || v > 0xFFFFFFFFull)
        return false;
    value = uint32_t(v);
    return true;
}

QString checkClockFrequencies(const QString& text)
{
    // An empty text means no list and is accepted.
    if (text.isEmpty())
        return QString();
    const QStringList parts = text.split(QLatin1Char(','));
    for (int i = 0; i < parts.size(); ++i) {
        // Each entry must be exactly one "a:b" pair. "3:8000," fails at index 1, counted from 0,
        // because the empty entry after the comma has no colon.
        const QStringList pair = parts[i].split(QLatin1Char(':'));
        if (pair.size() != 2)
            return QStringLiteral("clock_freq (%1) must be a comma-separated list of pairs like "
                                  "'payload_type:clock_frequency' (e.g. '3:8000,14:90000'); index %2 of this list is "
                                  "wrong (%3)")
                .arg(text)
                .arg(i)
                .arg(parts[i]);
        uint32_t payloadType = 0, clockRate = 0;
        if (!readUInt32(pair[0], payloadType) || !readUInt32(pair[1], clockRate))
            return QStringLiteral("index %1 of clock_freq (%2) should be a pair of unsigned integers separated by a "
                                  "colon (:)")
                .arg(i)
                .arg(parts[i]);
        if (payloadType > 127)
            return QStringLiteral("in index %1 of clock_freq (%2), the first value (payload_type) should be in range "
                                  "[0,127]")
                .arg(i)
                .arg(parts[i]);
        if (clockRate < 1000 || clockRate > 192000)
            return QStringLiteral("in index %1 of clock_freq (%2), the second value (clock_frequency) should be in "
                                  "range [1000,192000]")
                .arg(i)
                .arg(parts[i]);
    }
    return QString();
}

// Time-outs, durations and periods run on timers; the inactivity time-out also goes on the wire.
QString checkRanges(const kiv_hs_session_conf_t& session, const ReverseConf& reverse)
{
    // The discovery timeout counts only for discovery reverse configurations; otherwise it is 0
    // and always passes.
    const struct {
        const char* name;
        uint64_t value;
    } timers[] = {
        {"response_timeout_s", session.response_timeout_s},
        {"inactivity_timeout_s", session.inactivity_timeout_s},
        {"session_duration_s", session.session_duration_s},
        {"collect_period_s", session.collect_period_s},
        {"discovery_timeout_s", reverse.type == ReverseConf::Discovery ? reverse.discoveryTimeoutS : 0},
    };
    for (const auto& t : timers)
        if (t.value > maxTimerSeconds)
            return QStringLiteral("%1 (%2) should be at most %3 seconds").arg(QLatin1String(t.name)).arg(t.value).arg(maxTimerSeconds);
    // A stricter cap than the timer limit, because this value also travels in a 16-bit field.
    if (session.inactivity_timeout_s > maxInactivityTimeout)
        return arg("inactivity_timeout_s (%1) should be at most %2", session.inactivity_timeout_s, maxInactivityTimeout);
    return QString();
}

} // namespace

QString checkSessionConfiguration(const kiv_hs_session_conf_t& session, const kiv_hs_profile_conf_t& profile,
                                  const ReverseConf& reverse, const FiveTuple& flow,
                                  const HopscanStatistics& statistics)
{
    const int profileType = int(profile.profile_type);
    // Checked first, because the checks further down branch on the profile type.
    if (profileType < 0 || profileType > lastProfileType)
        return arg("profile_type (%1) should be in range [0,%2]", uint64_t(profileType), lastProfileType);
    if (reverse.isReverse()) {
        if (profileType == KIV_HS_PROFILE_APPLICATION_HEALTH || profileType == KIV_HS_PROFILE_HOP_DISCOVERY)
            return QStringLiteral("in the case of a reverse Hopscan, profile_type cannot be "
                                  "KIV_HS_PROFILE_APPLICATION_HEALTH or KIV_HS_PROFILE_HOP_DISCOVERY");
        if (reverse.type == ReverseConf::Target && reverse.proxy.ss_family != AF_INET)
            return QStringLiteral("Only IPv4 is supported for hopscan VM profiles");
    }
    // The limit is read from the statistics on every call.
    const uint64_t cacheLimit = statistics.read(HopscanStatistics::MaxReportCachedPerSession);
    if (session.hs_report_cache_size > cacheLimit)
        return arg("hs_report_cache_size (%1) should not be greater than max_report_cached_per_session %2",
                   session.hs_report_cache_size, cacheLimit);
    if (const QString range = checkRanges(session, reverse); !range.isEmpty())
        return range;
    if (session.response_timeout_s >= session.collect_period_s)
        return arg("response_timeout (%1) should be less than the collection_period (%2)", session.response_timeout_s,
                   session.collect_period_s);
    // Both sides are widened to 64 bits before comparing. A collection period of 30 needs an
    // inactivity timeout of at least 90.
    if (uint64_t(session.inactivity_timeout_s) < 3 * uint64_t(session.collect_period_s))
        return arg("inactivity_timeout (%1) should be at least 3 times the collection_period (%2)",
                   session.inactivity_timeout_s, session.collect_period_s);
    if (profileType == KIV_HS_PROFILE_VM_TCP) {
        if (QString e = checkInterval(profile.u.vm_tcp.monitoring_interval_s, session.collect_period_s); !e.isEmpty())
            return e;
        if (flow.getProtocol() != KIV_IP_PROTOCOL_TCP)
            return QStringLiteral("Cannot create a VM-TCP hopscan on a non-TCP flow");
    } else if (profileType == KIV_HS_PROFILE_VM_RTP) {
        const kiv_hs_vm_rtp_conf_t& rtp = profile.u.vm_rtp;
        if (QString e = checkInterval(rtp.monitoring_interval_s, session.collect_period_s); !e.isEmpty())
            return e;
        if (rtp.max_dropout == 0 || rtp.max_dropout > 20)
            return arg("max_dropout (%1) should be in range [1,20]", rtp.max_dropout);
        if (rtp.max_reorder == 0 || rtp.max_reorder > 20)
            return arg("max_reorder (%1) should be in range [1,20]", rtp.max_reorder);
        if (rtp.min_sequence < 2 || rtp.min_sequence > 10)
            return arg("min_sequence (%1) should be in range [2,10]", rtp.min_sequence);
        // clock_freq is read as a NUL-terminated UTF-8 string.
        if (QString e = checkClockFrequencies(QString::fromUtf8(reinterpret_cast<const char*>(rtp.clock_freq)));
            !e.isEmpty())
            return e;
        // The flow's protocol is checked only after every setting of the profile has passed.
        if (flow.getProtocol() != KIV_IP_PROTOCOL_UDP)
            return QStringLiteral("Cannot create a VM-RTP hopscan on a non-UDP flow");
    }
    return QString();
}

} // namespace kiv
