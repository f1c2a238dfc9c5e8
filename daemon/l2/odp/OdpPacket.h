#pragma once

#include "l2/odp/OdpTlv.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>

#include <memory>
#include <vector>

namespace kiv {

class AppTlv;

// One ODP protocol data unit: version, time to live, checksum and TLVs.
class OdpPacket {
public:
    uint8_t version = 2;
    uint8_t timeToLive = 180;
    uint16_t checksum = 0;
    std::vector<std::unique_ptr<OdpTlv>> tlvs;
    QByteArray senderAddress;
    QDateTime created;

    OdpPacket();
    // Takes version, time to live, checksum and clones of the TLVs; not the sender or the date.
    OdpPacket(const OdpPacket& other);
    OdpPacket& operator=(const OdpPacket& other);
    ~OdpPacket();

    // Encodes, decodes or sizes the PDU at the stream's position. maxLength: the largest 802.3
    // payload when encoding (the stream holds the 14-byte MAC header before the PDU).
    void handle(PacketStream& stream, int maxLength);

    OdpTlv* findTlv(uint16_t type) const;
    int removeTlvs(uint16_t type);
    void addTlv(OdpTlv* tlv);
    bool downgrade(uint8_t newVersion);
    AppTlv* appTlv(uint16_t type);
    void removeAppTlvs();
    QList<AppTlv*> appTlvs() const;
    int compare(const OdpPacket& other) const;
    void sortTlvs();

    // The ODP checksum of a byte range: 0 over a whole received PDU.
    static uint16_t computeChecksum(const char* data, int size);

private:
    void encodeTlvs(PacketStream& stream, int maxLength);
    void decodeTlvs(PacketStream& stream);
};

QTextStream& operator<<(QTextStream& out, const OdpPacket& packet);

} // namespace kiv
