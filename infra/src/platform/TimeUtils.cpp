/*
 * Clock helpers: epoch milliseconds come from Qt, uptime from CLOCK_BOOTTIME, and the boot moment
 * is derived once from both.
 */
#include "platform/TimeUtils.h"

#include <QThread>

#include <arpa/inet.h>
#include <ctime>
#include <mutex>

namespace kiv {

namespace {

int64_t clockMs(clockid_t clock)
{
    timespec ts{};
    ::clock_gettime(clock, &ts);
    // Nanoseconds are truncated: tv_sec 5 with tv_nsec 250000000 gives 5250.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

uint64_t TimeUtils::getSystemTime()
{
    return static_cast<uint64_t>(QDateTime::currentMSecsSinceEpoch());
}

int64_t TimeUtils::msecsTo(const QDateTime& from, const QDateTime& to)
{
    return from.msecsTo(to);
}

uint64_t TimeUtils::getNTPTime()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // An epoch second of 0 becomes 2208988800; the mask keeps only the low 32 bits before the byte
    // swap.
    uint64_t ntpSeconds = static_cast<uint64_t>(static_cast<int64_t>(ts.tv_sec)) + KIV_NTP_UTC_DIFF_SEC;
    return static_cast<uint64_t>(htonl(static_cast<uint32_t>(ntpSeconds & 0xFFFFFFFFu)));
}

int64_t TimeUtils::getUpTime()
{
    return clockMs(CLOCK_BOOTTIME);
}

QDateTime TimeUtils::getBootTime()
{
    static std::once_flag once;
    static QDateTime bootTime;
    // Only the first caller computes the value. Later calls return that value even if the wall
    // clock has since been changed.
    std::call_once(once, [] { bootTime = QDateTime::currentDateTime().addMSecs(-clockMs(CLOCK_BOOTTIME)); });
    return bootTime;
}

void TimeUtils::msleep(uint32_t milliseconds)
{
    QThread::msleep(milliseconds);
}

} // namespace kiv
