#pragma once

// INI text in memory: the reader and writer over a buffer, for tests and the fuzz target.
#include "config/IniFile.h"

#include <QBuffer>

namespace kivtest {

inline kiv::IniSections readIniText(const QByteArray& text)
{
    QBuffer buffer;
    buffer.setData(text);
    buffer.open(QIODevice::ReadOnly);
    return kiv::readIni(buffer);
}

inline QByteArray writeIniText(const kiv::IniSections& table)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    kiv::writeIni(table, buffer);
    return buffer.data();
}

} // namespace kivtest
