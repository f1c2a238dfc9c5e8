#pragma once

#include "yang/YangBase.h"
#include "yang/YangStream.h"
#include "OutputCapture.h"

#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <gtest/gtest.h>

// Collects what the error log printed while it lives (the error logger writes to one of the
// standard streams).
class LogCapture : public kivtest::OutputCapture {
public:
    // What was printed since the last take; capturing goes on.
    QString take() { return QString::fromStdString(OutputCapture::take()); }
};

// Bytes from hexadecimal text; blanks are for the reader of the test.
inline QByteArray hexBytes(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

inline QByteArray streamBytes(const kiv::YangBase& object)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    kiv::yang2stream(object, s);
    return out;
}

// The data-stream form as equality sees it: written whatever the object holds, even content a
// reader would refuse.
inline QByteArray rawStreamBytes(const kiv::YangBase& object)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    kiv::YangStreamWriter writer(s);
    writer.write("", object);
    return out;
}

template <class T>
bool fromStreamBytes(const QByteArray& bytes, T& object)
{
    QDataStream s(bytes);
    return kiv::stream2yang(s, object);
}
