#pragma once

// The record codec: one visit per C-API record walks its fields in wire order,
// and the visitor decides what the walk does (encode, decode, size, free, print).
//
// Visits are templates over the visitor type. The writer, reader, sizer, copy and
// free passes get visits of their own, where every step is a direct (inlined) call;
// any other visitor walks through the virtual steps of CppXdr.

#include "runtime/KivInfraExport.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

namespace kiv {

class CppXdr;
class CppXdrSizer;
class CppXdrReader;
class CppXdrDtor;
class CppXdrCopier;
class XdrSizedWriter;
struct XdrRecordInfo;

// What the codec knows of one type: its visit, its type name text and the
// fewest bytes one value of it takes on the wire. Specialised per type.
template <class T>
struct XdrTraits;

// The steps every visitor implements: pure in the base, overridden once per
// visitor with KIV_XDR_VISITOR_STEPS, so the list is written in one place.
#define KIV_XDR_STEPS(VIRTUAL, TAIL)                                                                    \
    VIRTUAL void handle(const char* name, std::uint32_t& length, unsigned char*& data) TAIL;            \
    VIRTUAL void handle(const char* name, std::uint64_t& value) TAIL;                                   \
    VIRTUAL void handle(const char* name, std::uint32_t& value) TAIL;                                   \
    VIRTUAL void beginShrinkable(const char* name) TAIL;                                                \
    VIRTUAL void endShrinkable() TAIL;                                                                  \
    VIRTUAL void handleString(const char* name, char*& text) TAIL;                                      \
    VIRTUAL void handleNullString(const char* name, char*& text) TAIL;                                  \
    VIRTUAL void preHandlingList(const char* name, void*& elements, std::size_t bytes) TAIL;            \
    VIRTUAL void postHandlingList(const char* name, std::size_t count, void* elements) TAIL;            \
    VIRTUAL void handleCompactVector(const char* name, std::uint32_t count, unsigned char* bytes) TAIL;
#define KIV_XDR_VISITOR_STEPS KIV_XDR_STEPS(, override)

class KIV_INFRA_EXPORT CppXdr {
public:
    // Copy: the record was copied bit for bit from another and is given copies of its own of
    // what it points to; it reads like Encode (the record's own counts and lengths) and leaves
    // the record as Decode would.
    enum Direction { Decode = 0, Encode = 1, Free = 2, Copy = 3 };

    class KIV_INFRA_EXPORT CppXdrError : public std::exception {
    public:
        const char* what() const noexcept override;
    };

    static constexpr std::uint32_t MAX_BYTES = 204800;
    static constexpr std::uint32_t MAX_STRING = 51200;
    static constexpr std::uint32_t MAX_ARRAY = 1024;
    // Compared by pointer: fields under this name are never printed.
    static const char* const DONT_PRINT;
    // A null name: the visit names the value by its type name text.
    static const char* const PRINT_TYPENAME;

    static std::uint32_t nextMultipleOfFour(std::uint32_t n) { return (n + 3u) & ~3u; }

    CppXdr() = default;
    CppXdr(const CppXdr&) = default;
    CppXdr& operator=(const CppXdr&) = default;

    virtual ~CppXdr();
    virtual Direction getDirection() const = 0;
    KIV_XDR_STEPS(virtual, = 0)
    // A double travels as its 64 bits.
    virtual void handle(const char* name, double& value);
    // Bytes left in the record being decoded; a reader bounds list counts with it.
    virtual std::uint64_t bytesLeft() const { return ~std::uint64_t(0); }
    // Values visited between these two are credentials: the printer masks them.
    virtual void beginSecret() {}
    virtual void endSecret() {}

    // A record's envelope as the visits open and close it. Visitors with a visit of
    // their own keep what closing needs in the value returned here, not in a stack.
    struct Envelope {};
    Envelope openRecord(const char* name)
    {
        beginShrinkable(name);
        return Envelope();
    }
    void closeRecord(Envelope) { endShrinkable(); }

    // One field of any type the codec knows (records, enumerations, narrow
    // integers, strings, network addresses, tuples).
    template <class T>
    void handle(const char* name, T& value);

    // A fixed-size byte array: the bytes and padding, no length.
    template <std::size_t N>
    void handleVector(const char* name, unsigned char (&bytes)[N]);
    template <std::size_t N>
    void handleVector(const char* name, char (&bytes)[N]);

    void handleReserved(const char* name, void*& reserved);

    // An opaque byte array whose length the record holds in a field of its own width.
    template <class L>
    void handleOpaque(const char* name, L& length, unsigned char*& data);

    // A counted list: the count field of the record (any unsigned width) and its elements.
    template <class E, class C>
    void handleList(const char* name, C& count, E*& elements);

    // A member that may be absent: a presence flag, then the value.
    template <class E>
    void handleOptional(const char* name, E*& element);

    // A union discriminator that the record does not know: refused except by the free pass.
    void unknownArm();

    // The refusals, logged and thrown from one place each.
    // What the writer cannot put on the wire; the sizer and the copy pass refuse it as well.
    static void checkOpaque(const char* name, std::uint32_t length, const unsigned char* data);
    static void checkString(std::size_t length)
    {
        if (length > MAX_STRING)
            stringTooBig(length);
    }
    [[noreturn]] static void stringTooBig(std::size_t length);
    [[noreturn]] static void missingMemory(const char* name, std::uint64_t count);
    [[noreturn]] static void opaqueLengthTooWide(const char* name, std::uint32_t length, std::uint64_t max);
    [[noreturn]] static void arrayTooBig(std::uint64_t count);
    [[noreturn]] static void listPastRecord(const char* name, std::uint64_t needed, std::uint64_t left);
    [[noreturn]] static void numberTooBig(const char* typeName, std::int64_t received);
};

using CppXdrError = CppXdr::CppXdrError;

// A word between host and wire (big-endian) order. Compiler builtins rather than Qt's swaps:
// inside a large record visit the compiler may leave those out of line, a call per field.
constexpr std::uint32_t xdrWireOrder(std::uint32_t value)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(value);
#else
    return value;
#endif
}
constexpr std::uint64_t xdrWireOrder(std::uint64_t value)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap64(value);
#else
    return value;
#endif
}
// A word read from the wire at any alignment.
template <class T>
T xdrLoad(const unsigned char* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return xdrWireOrder(value);
}

// Zero-fills a block through the C library's memset, which is quicker than the string
// instruction that the compiler puts in place of a fill of a few hundred bytes.
KIV_INFRA_EXPORT void xdrClear(void* block, std::size_t bytes);

// Zero-fills a record: a small one in place, a larger one through xdrClear.
template <class T>
inline void xdrZero(T& record)
{
    if constexpr (sizeof(T) > 64)
        xdrClear(&record, sizeof(T));
    else
        std::memset(static_cast<void*>(&record), 0, sizeof(T));
}

// The one type name text of a type (records: their C name and "_t"); the same
// pointer on every call, so callers may compare texts by identity.
template <class T>
const char* getKivType(const T* = nullptr)
{
    return XdrTraits<T>::typeName();
}

// The one text object for a type name built at run time (tuples): equal texts
// give the same pointer for the life of the process.
KIV_INFRA_EXPORT const char* internKivTypeName(const char* text);

} // namespace kiv

// The field visits over any visitor type, and the traits of the primitive types.
#include "xdr/XdrFields.h"

// Record and enumeration traits of the whole catalogue.
#include "KivRecordsXdr.h"
