#pragma once

// Frames and sockets for the tests of the LLDP interface agent.
#include "L2TestSupport.h"
#include "l2/LowLevelSocket.h"

#include <QElapsedTimer>
#include <QList>

namespace l2test {

// A socket that keeps what is sent on it and when.
class RecordingSocket : public kiv::LowLevelSocket {
public:
    RecordingSocket() : kiv::LowLevelSocket(3, nullptr) { clock.start(); }
    bool SendPacket(const QByteArray& frame) override
    {
        frames.append(frame);
        times.append(clock.elapsed());
        return accept;
    }
    void close() override { ++closed; }

    QElapsedTimer clock;
    QList<QByteArray> frames;
    QList<qint64> times;
    bool accept = true;
    int closed = 0;
};

// An LLDP frame: group address, the source, ethertype 0x88cc, then chassis (a locally assigned
// name), port, TTL, the extra TLVs and End.
inline QByteArray lldpFrame(const QByteArray& chassis, const QByteArray& port, int ttl, const QByteArray& extra = QByteArray(),
                            const QByteArray& source = hex("020000000a0b"))
{
    const auto tlv = [](int type, const QByteArray& value) {
        QByteArray t;
        t.append(char(type << 1 | value.size() >> 8));
        t.append(char(value.size() & 0xff));
        return t + value;
    };
    QByteArray f = hex("0180c200000e") + source + hex("88cc");
    f += tlv(1, "\x07" + chassis);
    f += tlv(2, "\x07" + port);
    f += tlv(3, QByteArray(1, char(ttl >> 8)) + char(ttl & 0xff));
    f += extra;
    f += hex("0000");
    return f;
}

} // namespace l2test
