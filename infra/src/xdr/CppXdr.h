#pragma once

// The record codec: one visit per C-API record walks its fields in wire order,
// and the visitor decides what the walk does (encode, decode, size, free, print).

#include "runtime/KivInfraExport.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <exception>

namespace kiv {

class CppXdr;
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
    enum Direction { Decode = 0, Encode = 1, Free = 2 };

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
    virtual void handle(const char* name, double& value);
    // Bytes left in the record being decoded; a reader bounds list counts with it.
    virtual std::uint64_t bytesLeft() const;
    // Values visited between these two are credentials: the printer masks them.
    virtual void beginSecret();
    virtual void endSecret();

    // One field of any type the codec knows (records, enumerations, narrow
    // integers, strings, network addresses, tuples).
    template <class T>
    void handle(const char* name, T& value)
    {
        XdrTraits<T>::visit(*this, name, value);
    }

    // A fixed-size byte array: the bytes and padding, no length.
    template <std::size_t N>
    void handleVector(const char* name, unsigned char (&bytes)[N])
    {
        handleCompactVector(name ? name : "uint8_t*", N, bytes);
    }
    template <std::size_t N>
    void handleVector(const char* name, char (&bytes)[N])
    {
        handleCompactVector(name ? name : "char*", N, reinterpret_cast<unsigned char*>(bytes));
    }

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

protected:
    // Checks a list count and puts it on the wire; gives the count to walk.
    std::size_t listCount(const char* name, std::uint64_t count, std::uint32_t minWireBytes);
    // The walk cannot go on: a list or byte array without its memory.
    [[noreturn]] void missingMemory(const char* name, std::uint64_t count);
    [[noreturn]] void opaqueLengthTooWide(const char* name, std::uint32_t length, std::uint64_t max);
};

using CppXdrError = CppXdr::CppXdrError;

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

// Primitive field types. Records and enumerations get theirs from the generated catalogue.
#define KIV_XDR_PRIMITIVE(T, WIRE)                                             \
    template <>                                                                \
    struct KIV_INFRA_EXPORT XdrTraits<T> {                                     \
        static constexpr std::uint32_t minWire = WIRE;                         \
        static void visit(CppXdr& xdr, const char* name, T& value);            \
        static const char* typeName();                                         \
    }

KIV_XDR_PRIMITIVE(bool, 4);
KIV_XDR_PRIMITIVE(char, 4);
KIV_XDR_PRIMITIVE(signed char, 4);
KIV_XDR_PRIMITIVE(unsigned char, 4);
KIV_XDR_PRIMITIVE(short, 4);
KIV_XDR_PRIMITIVE(unsigned short, 4);
KIV_XDR_PRIMITIVE(int, 4);
KIV_XDR_PRIMITIVE(unsigned int, 4);
KIV_XDR_PRIMITIVE(long, 8);
KIV_XDR_PRIMITIVE(unsigned long, 8);
KIV_XDR_PRIMITIVE(long long, 8);
KIV_XDR_PRIMITIVE(unsigned long long, 8);
KIV_XDR_PRIMITIVE(double, 8);
KIV_XDR_PRIMITIVE(char*, 4);
KIV_XDR_PRIMITIVE(unsigned char*, 4);
KIV_XDR_PRIMITIVE(sockaddr_storage, 8);

#undef KIV_XDR_PRIMITIVE

template <class L>
void CppXdr::handleOpaque(const char* name, L& length, unsigned char*& data)
{
    const Direction direction = getDirection();
    std::uint32_t wireLength = 0;
    if (direction != Decode) {
        // A length past 32 bits must not shrink below the limit on its way to the wire.
        const std::uint64_t full = length;
        wireLength = full > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(full);
    }
    handle(name, wireLength, data);
    if (direction == Decode) {
        length = static_cast<L>(wireLength);
        if (static_cast<std::uint64_t>(length) != wireLength) {
            length = 0;
            opaqueLengthTooWide(name, wireLength, static_cast<L>(~L(0)));
        }
    } else if (direction == Free) {
        length = 0;
    }
}

template <class E, class C>
void CppXdr::handleList(const char* name, C& count, E*& elements)
{
    const Direction direction = getDirection();
    if (direction == Decode)
        count = 0;
    std::size_t n = listCount(name, count, XdrTraits<E>::minWire);
    if (n != 0 && elements == nullptr && direction != Decode) {
        if (direction != Free)
            missingMemory(name, n);
        n = 0;
    }
    if (n != 0) {
        void* block = elements;
        preHandlingList(name, block, n * sizeof(E));
        elements = static_cast<E*>(block);
        // Set before the walk, so a failed decode leaves a count the free pass can walk.
        if (direction == Decode)
            count = static_cast<C>(n);
        for (std::size_t i = 0; i < n; ++i)
            handle(PRINT_TYPENAME, elements[i]);
    }
    postHandlingList(name, n, elements);
    if (direction == Free) {
        elements = nullptr;
        count = 0;
    }
}

template <class E>
void CppXdr::handleOptional(const char* name, E*& element)
{
    bool present = element != nullptr;
    handle(DONT_PRINT, present);
    if (!present) {
        element = nullptr;
        return;
    }
    void* block = element;
    preHandlingList(DONT_PRINT, block, sizeof(E));
    element = static_cast<E*>(block);
    handle(name, *element);
    postHandlingList(DONT_PRINT, 1, element);
    if (getDirection() == Free)
        element = nullptr;
}

} // namespace kiv

// Record and enumeration traits of the whole catalogue.
#include "KivRecordsXdr.h"
