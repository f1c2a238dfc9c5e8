#pragma once

// The new-peer figure of the in-process LLDP receiver and its frames, shared by the agent bench
// (BM_NewPeer) and the kivd burst bench so that both measure one code path on the same bytes.
#include "LldpTestPackets.h"
#include "l2/lldp/LldpReceiver.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <chrono>

namespace newpeer {

using namespace kiv;

// The lldpd fixture's LLDPDU with a chassis of our own in place of its own.
inline QByteArray lldpdFrameOf(const QByteArray& chassis)
{
    static const QByteArray fixture = [] {
        const QList<QByteArray> frames = l2test::readPcap(QStringLiteral(KIV_L2_TEST_DATA "/lldpd-med.pcap"));
        return frames.isEmpty() ? QByteArray() : frames.front();
    }();
    if (fixture.size() < 16)
        return QByteArray();
    const int chassisLength = (uint8_t(fixture[14]) & 1) << 8 | uint8_t(fixture[15]);
    QByteArray tlv;
    tlv.append(char(1 << 1));
    tlv.append(char(chassis.size() + 1));
    tlv.append('\x07');
    tlv.append(chassis);
    return fixture.left(14) + tlv + fixture.mid(16 + chassisLength);
}

// The same frame with another time to live (0: the peer shuts down); unchanged when it has none.
inline QByteArray withTtl(QByteArray frame, uint16_t ttl)
{
    for (int at = 14; at + 2 <= frame.size();) {
        const int type = uint8_t(frame[at]) >> 1;
        const int length = (uint8_t(frame[at]) & 1) << 8 | uint8_t(frame[at + 1]);
        if (type == 0 || at + 2 + length > frame.size())
            break;
        if (type == 3 && length == 2) {
            frame[at + 2] = char(ttl >> 8);
            frame[at + 3] = char(ttl);
            break;
        }
        at += 2 + length;
    }
    return frame;
}

// Per frame, in nanoseconds, the best of a few rounds: each frame a new peer of one receiver
// (decode, table insert, deadline, the arrival signal), the table emptied between rounds
// outside the clock. What the receiver logs goes where its logger is configured.
inline double inProcessNewPeerNs(const QList<QByteArray>& frames, const QByteArray& source, int rounds = 5)
{
    LldpReceiver receiver{QStringLiteral("eth0"), nullptr};
    int arrived = 0;
    QObject::connect(&receiver, &LldpReceiver::peerArrived, [&] { ++arrived; });
    double best = 1e18;
    for (int round = 0; round < rounds; ++round) {
        arrived = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const QByteArray& f : frames)
            receiver.packetReceived(f, source);
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        if (arrived != frames.size())
            return -1;
        best = std::min(best, ns / double(frames.size()));
        receiver.stop();
    }
    return best;
}

} // namespace newpeer
