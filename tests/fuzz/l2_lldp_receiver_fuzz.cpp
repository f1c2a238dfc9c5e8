// Frames from anyone on the LAN into one interface's LLDP receiver: every arrival and change
// is filled into the neighbour (and location) record and record-encoded, as the adapter does.
// Input: frames, each behind a two-byte big-endian length.
#include "FuzzSupport.h"
#include "l2/lldp/LldpNeighborRecord.h"
#include "l2/lldp/LldpReceiver.h"

#include "xdr/XdrRecord.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

void report(const kiv::LldpReceiver& receiver, const QString& netif, const QString& chassis, const QString& port)
{
    const auto packet = receiver.peer(chassis, port);
    kivfuzz::check(packet != nullptr, "a reported peer is not in the table");
    {
        kiv::XdrRecord<kiv_psb_nghbr_t> record;
        if (kiv::fillLldpNeighbor(record.value, netif, *packet, 1))
            kivfuzz::check(!kiv::encodeXdr(record.value).isEmpty(), "a neighbour record does not encode");
    }
    if (kiv::lldpHasLocation(*packet)) {
        kiv::XdrRecord<kiv_psb_loc_t> record;
        if (kiv::fillLldpLocation(record.value, netif, *packet, 1))
            kivfuzz::check(!kiv::encodeXdr(record.value).isEmpty(), "a location record does not encode");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int argc = 1;
    static char name[] = "l2_lldp_receiver_fuzz";
    static char* argv[] = {name, nullptr};
    // The peer timers need a thread with an event dispatcher; none fires here.
    static QCoreApplication app(argc, argv);
    kivfuzz::quietLogs();

    kiv::LldpReceiver receiver(QStringLiteral("eth0"), nullptr);
    QObject::connect(&receiver, &kiv::LldpReceiver::peerArrived,
                     [&](const QString& n, const QString& c, const QString& p) { report(receiver, n, c, p); });
    QObject::connect(&receiver, &kiv::LldpReceiver::peerModified,
                     [&](const QString& n, const QString& c, const QString& p) { report(receiver, n, c, p); });
    QObject::connect(&receiver, &kiv::LldpReceiver::peerDeparted,
                     [&](const QString&, const QString& c, const QString& p, bool) {
                         kivfuzz::check(receiver.peer(c, p) == nullptr, "a departed peer is still in the table");
                     });
    size_t pos = 0;
    while (pos + 2 <= size) {
        const size_t length = size_t(data[pos]) << 8 | data[pos + 1];
        pos += 2;
        const size_t take = length < size - pos ? length : size - pos;
        // As the frame socket hands them on: views of a capture that is gone after the call, so
        // that a view the receiver kept is read from freed memory.
        std::unique_ptr<char[]> capture(new char[take + 1]);
        std::memcpy(capture.get(), data + pos, take);
        pos += take;
        const int sourceLength = take > 6 ? int(std::min<size_t>(6, take - 6)) : 0;
        receiver.packetReceived(QByteArray::fromRawData(capture.get(), int(take)),
                                QByteArray::fromRawData(capture.get() + (take > 6 ? 6 : 0), sourceLength));
    }
    receiver.stop();
    return 0;
}
