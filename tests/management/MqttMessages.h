#pragma once
// The station's side of the MQTT management messages, written and read by hand so that tests and
// benches check the endpoint against the byte layout rather than against its own codec.

#include <QByteArray>

#include <utility>

namespace mqtttest {

inline QByteArray u16(int n)
{
    return QByteArray(1, char(n >> 8)) + char(n & 0xFF);
}

// A request of the given type; an empty reply-to leaves the choice of topic to the endpoint.
inline QByteArray request(int type, const QByteArray& sender, quint32 id, const QByteArray& uri,
                          const QByteArray& replyTo = QByteArray(), const QByteArray& tail = QByteArray())
{
    QByteArray bytes(1, char(type));
    bytes += u16(sender.size()) + sender;
    bytes += QByteArray(1, char(id >> 24)) + char(id >> 16) + char(id >> 8) + char(id);
    bytes += u16(uri.size()) + uri + u16(replyTo.size()) + replyTo + tail;
    return bytes;
}

// A reply's fields.
struct Reply {
    bool ok = false;
    QByteArray sender;
    quint32 id = 0;
    quint16 status = 0;
    QByteArray body;
};

inline Reply readReply(const QByteArray& bytes)
{
    Reply r;
    if (bytes.size() < 3 || bytes.at(0) != 6)
        return r;
    const int n = (uchar(bytes.at(1)) << 8) | uchar(bytes.at(2));
    if (bytes.size() < 3 + n + 7)
        return r;
    r.sender = bytes.mid(3, n);
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData()) + 3 + n;
    r.id = quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3];
    r.status = quint16(p[4] << 8 | p[5]);
    r.body = bytes.mid(3 + n + 7);
    r.ok = true;
    return r;
}

// The sender and body of a notification message; an empty sender for anything else.
inline std::pair<QByteArray, QByteArray> readNotification(const QByteArray& bytes)
{
    if (bytes.size() < 4 || bytes.at(0) != 0)
        return {};
    const int n = (uchar(bytes.at(1)) << 8) | uchar(bytes.at(2));
    if (bytes.size() < 3 + n + 1)
        return {};
    return {bytes.mid(3, n), bytes.mid(3 + n + 1)};
}

} // namespace mqtttest
