#pragma once

#include "packet/PacketStream.h"

#include <QByteArray>
#include <QString>

#include <initializer_list>

namespace l2test {

// Bytes from hexadecimal pieces; blanks are ignored.
inline QByteArray hex(std::initializer_list<const char*> parts)
{
    QByteArray out;
    for (const char* p : parts)
        out += QByteArray::fromHex(QByteArray(p).replace(' ', ""));
    return out;
}

inline QByteArray hex(const char* text) { return hex({text}); }

template <class T>
QByteArray encode(T& object)
{
    kiv::PacketEncoder encoder;
    object.handle(encoder, 0);
    return encoder.getBuffer();
}

// An LLDP TLV: sized first, as the packet does, so that its stored length is checked.
template <class T>
QByteArray encodeLldp(T& tlv)
{
    kiv::PacketSizer sizer;
    tlv.handle(sizer, 0);
    kiv::PacketEncoder encoder;
    tlv.handle(encoder, sizer.getSize());
    return encoder.getBuffer();
}

} // namespace l2test
