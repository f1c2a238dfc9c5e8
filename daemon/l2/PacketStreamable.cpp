#include "l2/PacketStreamable.h"

#include <cstring>

namespace kiv {

PacketStreamable::~PacketStreamable() = default;

QTextStream& operator<<(QTextStream& out, const PacketStreamable& object)
{
    object.print(out);
    return out;
}

int compareValues(const QString& a, const QString& b)
{
    const int c = QString::compare(a, b, Qt::CaseSensitive);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compareValues(const QByteArray& a, const QByteArray& b)
{
    const int n = std::min(a.size(), b.size());
    const int c = n ? std::memcmp(a.constData(), b.constData(), size_t(n)) : 0;
    if (c)
        return c < 0 ? -1 : 1;
    return compareValues(a.size(), b.size());
}

void handleText(PacketStream& stream, int n, QString& text)
{
    if (stream.getType() != PacketStream::Decoder) {
        // Written whole; the text itself stays as it is, zero characters included.
        QByteArray bytes = text.toUtf8();
        stream.handleByteArray(bytes.size(), bytes);
        return;
    }
    if (n < 0 || n > stream.getRemainingBytes()) {
        QByteArray bytes;
        stream.handleByteArray(n, bytes); // throws the decoder's error
        return;
    }
    auto& decoder = static_cast<PacketDecoder&>(stream);
    text = QString::fromUtf8(decoder.getCur(), n);
    decoder.jumpBytes(n);
}

QString toText(const PacketStreamable& object)
{
    QString text;
    QTextStream out(&text);
    object.print(out);
    out.flush();
    return text;
}

} // namespace kiv
