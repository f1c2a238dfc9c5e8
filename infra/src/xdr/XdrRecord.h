#pragma once

#include "log/LogText.h"
#include "xdr/CppXdr.h"
#include "xdr/CppXdrCopier.h"
#include "xdr/CppXdrDtor.h"
#include "xdr/CppXdrReader.h"
#include "xdr/CppXdrToString.h"
#include "xdr/CppXdrWriter.h"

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

// Releases what a record holds. Values that are not C records (the daemon's internal
// parameter types) release themselves and are only reset.
template <class T>
void releaseXdrRecord(T& value)
{
    if constexpr (std::is_trivially_copyable_v<T>)
        freeXdrRecord(value);
    else
        value = T();
}

// A record that starts zeroed and releases what a decode (or its producer) allocated in it.
template <class T>
struct XdrRecord {
    T value;
    XdrRecord()
        : value()
    {
        if constexpr (std::is_trivially_default_constructible_v<T>)
            xdrZero(value);
    }
    ~XdrRecord() { releaseXdrRecord(value); }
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
        return writer.takeOutput();
    } catch (const CppXdrError&) {
        return QByteArray();
    }
}

// Decodes into the record, which is zero-filled first (a C record) and must hold nothing yet;
// on failure what was decoded is freed and false returned.
template <class T>
bool decodeXdr(const QByteArray& bytes, T& value, bool nullAsEmpty = false)
{
    if constexpr (std::is_trivially_default_constructible_v<T>)
        xdrZero(value);
    try {
        CppXdrReader reader(bytes, nullAsEmpty, CppXdrReader::InPlace());
        reader.handle(CppXdr::PRINT_TYPENAME, value);
        return true;
    } catch (const CppXdrError&) {
        releaseXdrRecord(value);
        return false;
    }
}

// An independent deep copy, the record that encoding and decoding the source gives: a catalogue
// record through its copy pass, any other value through the codec. encodedBytes, when given,
// receives the size of the source's encoding. On failure the destination is left empty (all
// zero) and false is returned.
template <class T>
bool copyXdrRecord(const T& source, T& destination, std::uint64_t* encodedBytes = nullptr)
{
    if constexpr (XdrHasCopyPass<T>::value) {
        return xdrDeepCopy(source, destination, encodedBytes);
    } else {
        if constexpr (std::is_trivially_default_constructible_v<T>)
            xdrZero(destination);
        const QByteArray bytes = encodeXdr(source);
        if (encodedBytes)
            *encodedBytes = std::uint64_t(bytes.size());
        // A failed decode has already released what it decoded.
        return !bytes.isEmpty() && decodeXdr(bytes, destination);
    }
}

// The source's content handed over to the destination (see xdrTake) where the record has a copy
// pass; other values are copied, the source left as it was.
template <class T>
bool takeXdrRecord(T& source, T& destination, std::uint64_t* encodedBytes = nullptr)
{
    if constexpr (XdrHasCopyPass<T>::value)
        return xdrTake(source, destination, encodedBytes);
    else
        return copyXdrRecord(source, destination, encodedBytes);
}

// The record printer's text (credentials masked) as a log message, its lines kept as the
// message's lines; empty when the record cannot be printed.
template <class T>
QString xdrToString(const T& value)
{
    try {
        CppXdrToString printer;
        printer.handle(CppXdr::PRINT_TYPENAME, const_cast<T&>(value));
        return LogText::keepLines(printer.getString());
    } catch (const CppXdrError&) {
        return QString();
    }
}

} // namespace kiv
