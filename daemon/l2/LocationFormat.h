#pragma once

#include "packet/PacketStream.h"

#include <QString>
#include <QTextStream>

#include <cstdint>
#include <vector>

namespace kiv {

// A location payload both discovery protocols carry: coordinates or a civic address.
class LocationFormat {
public:
    virtual ~LocationFormat();
    // length: the bytes available from the first byte when decoding. Returns the bytes the caller
    // counts as consumed.
    virtual int handle(PacketStream& stream, int length) = 0;
    // 1 coordinates, 2 civic address: the LLDP-MED location data format numbers.
    virtual int format() const = 0;
    // Only between objects of the same class.
    virtual int compare(const LocationFormat& other) const = 0;
};

// A coordinate location: the 16-byte configuration information of RFC 3825.
class Geo : public LocationFormat {
public:
    uint8_t datum = 0;
    double lat = 0;
    double latUncertainty = 90.0;
    double lon = 0;
    double lonUncertainty = 180.0;
    double alt = 0;
    double altUncertainty = 10000.0;
    int altType = 1; // 1 meters, 2 floors

    Geo() = default;
    Geo(const Geo&) = default;
    Geo& operator=(const Geo&) = default;

    // The fields hold the values as transmitted afterwards, whatever the stream. Returns 17: the
    // 16 bytes and the length byte of the ODP framing.
    int handle(PacketStream& stream, int length) override;
    // ODP framing: a length byte of 16, then the 16 bytes.
    int handleWithLength(PacketStream& stream, int length);
    int format() const override { return 1; }
    int compare(const LocationFormat& other) const override;
    void print(QTextStream& out) const;
};

struct CivicElement {
    uint8_t caType = 0;
    QString value;
};

// A civic address: what, country code and CA elements (RFC 4776).
class Civic : public LocationFormat {
public:
    static constexpr int maxLciLength = 255;
    static constexpr int maxElementValue = 250;

    uint8_t what = 2;
    QString countryCode;
    std::vector<CivicElement> elements;

    Civic() = default;
    Civic(const Civic&) = default;
    Civic& operator=(const Civic&) = default;

    // Encoding leaves out the elements that do not fit the 255-byte LCI. Returns lciLength + 1.
    int handle(PacketStream& stream, int length) override;
    int format() const override { return 2; }
    int compare(const LocationFormat& other) const override;
    void print(QTextStream& out) const;

private:
    int decode(PacketStream& stream, int length);
};

} // namespace kiv
