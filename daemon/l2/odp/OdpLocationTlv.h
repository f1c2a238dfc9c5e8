/*
 * Declares the Location TLV, whose optional parts are public: the encoder writes each one that is
 * present, the decoder fills them, and copying is deep.
 */
#pragma once

#include "l2/LocationFormat.h"
#include "l2/odp/OdpTlv.h"

#include <QMap>
#include <QString>

#include <memory>

namespace kiv {

// The network-supplied location: text, ELIN, civic, coordinate and custom sub-elements.
class LocationTlv : public OdpTlv {
public:
    // The largest byte total of custom pairs that encodeCustom writes; it keeps the total within
    // the element's one-byte total field.
    static constexpr int maxCustomTotal = 254;

    QString string;
    QString elin;
    std::unique_ptr<Civic> civic;
    std::unique_ptr<Geo> geo;
    // Null means absent; the encoder, compare() and print() treat a null map differently from an
    // empty one.
    std::unique_ptr<QMap<QString, QString>> custom;

    LocationTlv() = default;
    LocationTlv(const LocationTlv& other);

    unsigned short getType() const override { return 0x17; }
    void handle(PacketStream& stream, int length) override;
    OdpTlv* clone() const override { return new LocationTlv(*this); }
    int compare(const OdpTlv& other) const override;
    void print(QTextStream& out) const override;

private:
    void decode(PacketStream& stream, int length);
    int decodeCustom(PacketStream& stream);
    void encodeCustom(PacketStream& stream);
};

} // namespace kiv
