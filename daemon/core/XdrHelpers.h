#pragma once

#include "CppXdr.h"
#include "CppXdrDtor.h"
#include "CppXdrReader.h"
#include "CppXdrToString.h"
#include "CppXdrWriter.h"

#include <QByteArray>
#include <QString>

#include <cstring>
#include <type_traits>

namespace kiv {

// The one type-name text of a parameter type; compared by identity.
template <class T>
const char* kivTypeName()
{
    return getKivType<T>(static_cast<const T*>(nullptr));
}

// A record that starts zeroed and releases what a decode (or its producer) allocated in it.
template <class T>
struct XdrRecord {
    T value;
    XdrRecord()
        : value()
    {
        if constexpr (std::is_trivially_default_constructible_v<T>)
            std::memset(static_cast<void*>(&value), 0, sizeof(T));
    }
    ~XdrRecord() { freeXdrRecord(value); }
    XdrRecord(const XdrRecord&) = delete;
    XdrRecord& operator=(const XdrRecord&) = delete;
};

// Empty bytes when the record cannot be encoded.
template <class T>
QByteArray encodeXdr(const T& value)
{
    try {
        CppXdrWriter writer;
        writer.handle(CppXdr::PRINT_TYPENAME, const_cast<T&>(value));
        return writer.getOutput();
    } catch (const CppXdrError&) {
        return QByteArray();
    }
}

// Decodes into a zeroed record; on failure what was decoded is freed and false returned.
template <class T>
bool decodeXdr(const QByteArray& bytes, T& value, bool nullAsEmpty = false)
{
    try {
        CppXdrReader reader(bytes, nullAsEmpty);
        reader.handle(CppXdr::PRINT_TYPENAME, value);
        return true;
    } catch (const CppXdrError&) {
        freeXdrRecord(value);
        return false;
    }
}

// The record printer's text (credentials masked); empty when the record cannot be printed.
template <class T>
QString xdrToString(const T& value)
{
    try {
        CppXdrToString printer;
        printer.handle(CppXdr::PRINT_TYPENAME, const_cast<T&>(value));
        return printer.getString();
    } catch (const CppXdrError&) {
        return QString();
    }
}

} // namespace kiv
