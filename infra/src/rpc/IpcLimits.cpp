/*
 * Reads the four [IPC] limits through one helper. For each key the helper registers the default
 * and bounds with the configuration store, reads the value, and falls back to the default when the
 * value is out of bounds or no store exists.
 */
#include "rpc/IpcLimits.h"

#include "config/DynConf.h"
#include "log/Logger.h"
#include "rpc/IpcFrameReceiver.h"

#include <QVariant>

namespace kiv {

namespace {

const QString Section = QStringLiteral("IPC");

struct Key {
    const char* name;
    uint64_t def;
    uint64_t min;
    uint64_t max;
};

uint64_t read(const Key& k)
{
    const QString key = QString::fromLatin1(k.name);
    // With no store the default comes back without a log line.
    if (!DynConf::initialized())
        return k.def;
    DynConf& conf = DynConf::instance();
    conf.setDefaultValue(Section, key, QVariant::fromValue<qulonglong>(k.def));
    conf.setBoundaries(Section, key, QVariant::fromValue<qulonglong>(k.min), QVariant::fromValue<qulonglong>(k.max));
    const uint64_t value = conf.getUInt64(Section, key, k.def);
    // Example: frame_timeout_ms set to 50 is under its minimum of 100, so it is logged and 10000
    // is used.
    if (value < k.min || value > k.max) {
        log_error(QStringLiteral("Invalid value %1 in [IPC] %2 (allowed: %3 to %4), using the default: %5")
                      .arg(value)
                      .arg(key)
                      .arg(k.min)
                      .arg(k.max)
                      .arg(k.def));
        return k.def;
    }
    return value;
}

} // namespace

IpcLimits IpcLimits::configured()
{
    IpcLimits l;
    // Every minimum is at least 1 and every default is nonzero, so none of the four comes back as
    // 0 ("no limit").
    l.maxMessageSize = size_t(read({"max_message_size", DefaultMaxMessageSize, 1024, IpcFrameReceiver::MaxMessageSize}));
    l.maxQueuedBytes = size_t(read({"max_queued_bytes", DefaultMaxQueuedBytes, 65536, uint64_t(1) << 32}));
    l.maxConnections = int(read({"max_connections", DefaultMaxConnections, 1, 65535}));
    l.frameTimeoutMs = int(read({"frame_timeout_ms", DefaultFrameTimeoutMs, 100, 3600000}));
    return l;
}

} // namespace kiv
