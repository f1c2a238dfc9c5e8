#include "l2/RecordFilling.h"

#include "capi/KivUtil.h"

#include "log/InputLog.h"
#include "log/Logger.h"

#include <QHash>
#include <QMutex>
#include <QNetworkInterface>

#include <cstdlib>
#include <cstring>

#include <time.h>

namespace kiv {

namespace {

constexpr int maxCivicType = 40;

bool outOfMemory()
{
    log_error(QStringLiteral("No more memory"));
    return false;
}

// An interface's index and human-readable name, asked of the system at most once a second per
// interface: each answer costs system calls, and a burst of a thousand neighbours would ask a
// thousand times. The name is asked again only when the index changed: finding it enumerates
// every interface, a millisecond on a host with a few of them.
struct InterfaceNames {
    int index = 0;
    QString human;
};

// The coarse monotonic clock in milliseconds: an age of a second needs no finer one, and it is
// read without a time stamp counter (twice per neighbour report).
qint64 coarseMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

InterfaceNames namesOf(const QString& interfaceName)
{
    struct Known {
        InterfaceNames names;
        qint64 askedMs = -1;
    };
    const qint64 now = coarseMs();
    static QMutex mutex;
    static QHash<QString, Known> known;
    QMutexLocker lock(&mutex);
    Known& k = known[interfaceName];
    const bool first = k.askedMs < 0;
    if (first || now - k.askedMs >= 1000) {
        const int index = QNetworkInterface::interfaceIndexFromName(interfaceName);
        if (first || index != k.names.index || index <= 0)
            k.names.human = QNetworkInterface::interfaceFromName(interfaceName).humanReadableName();
        k.names.index = index;
        k.askedMs = now;
    }
    return k.names;
}

} // namespace

uint64_t netifOf(const QString& interfaceName) { return uint64_t(uint32_t(qHash(interfaceName))); }

namespace {

uint64_t netifIdOf(const QString& interfaceName, const InterfaceNames& names)
{
    return names.index > 0 ? uint64_t(names.index) : netifOf(interfaceName);
}

} // namespace

uint64_t netifIdOf(const QString& interfaceName) { return netifIdOf(interfaceName, namesOf(interfaceName)); }

bool copyUtf8(unsigned char*& target, const QString& text, bool keepEmpty)
{
    const bool absent = text.isEmpty() && !keepEmpty;
    target = absent ? nullptr : cppstrduputf8(text, false);
    return absent || target;
}

bool fillPhysicalAddress(kiv_physaddr_t& record, const QByteArray& address)
{
    if (address.size() == 6) {
        record.hw_family = KIV_PHYSADDR_AF_MAC6;
        std::memcpy(record.u.mac6, address.constData(), 6);
        return true;
    }
    if (address.size() == 8) {
        record.hw_family = KIV_PHYSADDR_AF_MAC8;
        std::memcpy(record.u.mac8, address.constData(), 8);
        return true;
    }
    KIV_LOG_INPUT_ERROR(QStringLiteral("ODP/LLDP: don't know how to handle a MAC address of %1 bytes").arg(address.size()));
    return false;
}

bool initPsbNeighbor(kiv_psb_nghbr_t& record, const QString& interfaceName, const QString& deviceId,
                     const QString& portId)
{
    std::memset(&record, 0, sizeof record);
    record.netif = netifOf(interfaceName);
    const InterfaceNames names = namesOf(interfaceName);
    record.nghbr.netif_id = netifIdOf(interfaceName, names);
    if (!copyUtf8(record.nghbr.chassis_name, deviceId) || !copyUtf8(record.nghbr.local_if_name, names.human)
        || !copyUtf8(record.nghbr.remote_if_name, portId))
        return outOfMemory();
    return true;
}

bool initPsbLocation(kiv_psb_loc_t& record, const QString& interfaceName, const QString& deviceId,
                     const QString& portId, uint64_t protocolId)
{
    std::memset(&record, 0, sizeof record);
    record.netif = netifOf(interfaceName);
    record.location.netif_id = netifIdOf(interfaceName);
    record.location.proto_id = protocolId;
    record.location.usage.retransmit_allowed = true;
    record.location.usage.expiry_time = ~uint64_t(0);
    // The copy narrows ASCII (the usual) straight into its block.
    record.id = cppstrdup(deviceId + QLatin1Char('@') + portId);
    if (!record.id)
        return outOfMemory();
    return true;
}

bool fillCivicRecord(kiv_loc_civic_t& record, const Civic& civic)
{
    // Latin-1, as the code travels; a character beyond it is a question mark.
    for (int i = 0; i < 2; ++i) {
        const ushort c = i < civic.countryCode.size() ? civic.countryCode[i].unicode() : 0;
        record.country_code[i] = c < 0x100 ? char(c) : '?';
    }
    uint16_t count = 0;
    for (const CivicElement& e : civic.elements)
        if (e.caType < maxCivicType)
            ++count;
    record.num_catypes = 0;
    record.catypes = nullptr;
    if (count == 0)
        return true;
    auto* array = zeroedElements<kiv_loc_catype_t>(count);
    if (!array)
        return outOfMemory();
    record.catypes = array;
    record.num_catypes = count;
    int i = 0;
    for (const CivicElement& e : civic.elements)
        if (e.caType < maxCivicType && !fillCivicElement(array[i++], e))
            return false;
    return true;
}

bool fillCivicElement(kiv_loc_catype_t& record, const CivicElement& element)
{
    record.catype = element.caType;
    record.datatype = KIV_DATA_TYPE_STRING;
    record.len = uint16_t(element.value.length());
    if (!copyUtf8(record.u.strvalue, element.value))
        return outOfMemory();
    return true;
}

} // namespace kiv
