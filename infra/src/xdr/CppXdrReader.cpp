/*
 * The decode pass over a byte array. A cursor moves from the base toward the current end, and
 * enterRecord narrows that end to the length a record declares. The steps read wire words and
 * malloc byte arrays and strings. They throw CppXdrError for any read past the end or over the
 * codec's limits. Copies keep the cursor and saved ends as offsets and rebuild them against their
 * own buffer.
 */
#include "xdr/CppXdrReader.h"

#include "log/Logger.h"

#include <cstdlib>
#include <cstring>

namespace kiv {

namespace {
QString nameText(const char* name)
{
    return QString::fromUtf8(name ? name : "");
}
} // namespace

CppXdrReader::CppXdrReader(const QByteArray& input, bool nullAsEmpty)
    : _input(input)
    , _base(reinterpret_cast<const unsigned char*>(_input.constData()))
    , _pos(_base)
    , _end(_base + _input.size())
    , _nullAsEmpty(nullAsEmpty)
{
}

CppXdrReader::CppXdrReader(const CppXdrReader& other)
    : CppXdr(other), _input(other._input), _nullAsEmpty(other._nullAsEmpty)
{
    // The other reader's pointers are rebuilt as offsets from its base.
    rebase(other);
}

CppXdrReader& CppXdrReader::operator=(const CppXdrReader& other)
{
    // Without this, rebase would clear _ends and then copy them from the same, now empty, list.
    if (this != &other) {
        _input = other._input;
        _nullAsEmpty = other._nullAsEmpty;
        rebase(other);
    }
    return *this;
}

// The cursor and the saved ends point into the input: a copy of an owning reader points into
// its own share of the array, a copy of one that reads in place into the caller's bytes.
void CppXdrReader::rebase(const CppXdrReader& other)
{
    // A null input means the other reader reads bytes it does not hold, so the same addresses stay
    // in use.
    _base = other._input.isNull() ? other._base : reinterpret_cast<const unsigned char*>(_input.constData());
    _pos = _base + (other._pos - other._base);
    _end = _base + (other._end - other._base);
    _ends.clear();
    for (const unsigned char* end : other._ends)
        _ends.append(_base + (end - other._base));
}

bool CppXdrReader::recordUsedUp() const
{
    // Returns false only when the cursor sits exactly at the end; a leftover byte throws, so it
    // never returns true.
    if (_pos == _end)
        return false;
    log_error(QStringLiteral("XDR: Half consumed bytes remaining"));
    throw CppXdrError();
}

void CppXdrReader::enterRecord(const char* name)
{
    std::uint32_t length;
    // The record's length prefix, one unprinted 32-bit word.
    handle(DONT_PRINT, length);
    const std::uint64_t left = bytesLeft();
    // Bounded by bytesLeft, so the narrowed end never lies past the enclosing one: a length of 12
    // with 8 bytes left throws.
    if (length > left) {
        log_error(QStringLiteral("XDR: Struct %1 bigger than the remaining bytes: %2>%3")
                      .arg(nameText(name))
                      .arg(length)
                      .arg(left));
        throw CppXdrError();
    }
    _end = _pos + length;
}

void CppXdrReader::handle(const char* name, std::uint32_t& length, unsigned char*& data)
{
    // Cleared first, so a throw leaves the field empty instead of stale.
    length = 0;
    data = nullptr;
    std::uint32_t received;
    handle(DONT_PRINT, received);
    if (received > MAX_BYTES) {
        log_error(QStringLiteral("XDR: Byte array %1 too big: %2>%3").arg(nameText(name)).arg(received).arg(MAX_BYTES));
        throw CppXdrError();
    }
    // An empty array takes no bytes after its length and stays null.
    if (received == 0)
        return;
    // Reported here as a read past the chunk, ahead of room's check.
    if (_pos == _end) {
        log_error(QStringLiteral("XDR: Trying to read bytes (%1) past the end of the chunk").arg(nameText(name)));
        throw CppXdrError();
    }
    // Wire bytes are padded to four: 5 received takes 8 from the input, and only the first 5 are
    // kept.
    const std::uint32_t padded = nextMultipleOfFour(received);
    room(padded);
    data = static_cast<unsigned char*>(std::malloc(received));
    if (data == nullptr)
        throw CppXdrError();
    std::memcpy(data, _pos, received);
    length = received;
    _pos += padded;
}

void CppXdrReader::refuseString(const char* name, std::uint32_t length) const
{
    // Reached once a string is found unreadable: an over-limit length is logged here, otherwise
    // room reports the shortfall; either way it throws.
    if (length > MAX_STRING)
        log_error(QStringLiteral("XDR: String %1 too big: %2>%3").arg(nameText(name)).arg(length).arg(MAX_STRING));
    else
        room(nextMultipleOfFour(length)); // logs a half consumed record and throws
    throw CppXdrError();
}

void CppXdrReader::handleNullString(const char*, char*& text)
{
    text = nullptr;
    // With _nullAsEmpty a null string decodes as a one-byte zeroed block, an empty string, instead
    // of null.
    if (_nullAsEmpty) {
        text = static_cast<char*>(std::calloc(1, 1));
        if (text == nullptr)
            throw CppXdrError();
    }
}

} // namespace kiv
