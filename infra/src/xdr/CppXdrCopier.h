#pragma once

#include "xdr/CppXdr.h"
#include "xdr/CppXdrDtor.h"
#include "xdr/CppXdrSizer.h"
#include "xdr/CppXdrWriter.h"

#include <QVarLengthArray>

#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace kiv {

// The copy pass: walks a record that was copied bit for bit from its source and gives each of
// its strings, byte arrays, lists and optional members a copy of its own, so that it owns what
// it points to as a decoded record does. It refuses what the writer refuses (with the writer's
// log lines) and counts the bytes the writer would write, as the sizer does.
class KIV_INFRA_EXPORT CppXdrCopier final : public CppXdrCounter {
public:
    CppXdrCopier() = default;
    ~CppXdrCopier() override;
    CppXdrCopier(const CppXdrCopier&) = delete;
    CppXdrCopier& operator=(const CppXdrCopier&) = delete;

    using CppXdrCounter::handle;

    Direction getDirection() const override { return Copy; }

    void handle(const char* name, std::uint32_t& length, unsigned char*& data) override
    {
        checkOpaque(name, length, data);
        countOpaque(length);
        data = length == 0 ? nullptr : static_cast<unsigned char*>(duplicate(data, length));
    }
    void handleString(const char*, char*& text) override
    {
        const std::size_t length = std::strlen(text);
        checkString(length);
        countString(length);
        text = static_cast<char*>(duplicate(text, length + 1));
    }
    void handleNullString(const char*, char*& text) override { text = nullptr; }
    // The elements are copied as they are; the walk that follows copies what they point to.
    void preHandlingList(const char*, void*& elements, std::size_t bytes) override
    {
        elements = duplicate(elements, bytes);
    }

    template <class T>
    void handle(const char* name, T& value)
    {
        XdrTraits<T>::visit(*this, name, value);
    }

    // After a refusal: frees every copy made so far. The record walked still points at some of
    // them and at some of its source's blocks: the caller clears it without a free pass.
    void releaseCopies();

private:
    void* duplicate(const void* from, std::size_t bytes)
    {
        void* block = std::malloc(bytes ? bytes : 1);
        if (block == nullptr)
            missingMemory("copy", bytes);
        _made.append(block);
        std::memcpy(block, from, bytes);
        return block;
    }

    QVarLengthArray<void*, 32> _made;
};

// Whether the record type has a copy pass of its own (the catalogue's C records and enumerations).
template <class T, class = void>
struct XdrHasCopyPass : std::false_type {};
template <class T>
struct XdrHasCopyPass<T, std::void_t<decltype(XdrTraits<T>::visit(std::declval<CppXdrCopier&>(), nullptr,
                                                                    std::declval<T&>()))>>
    : std::bool_constant<std::is_trivially_copyable_v<T>> {};

// A deep copy of a catalogue record into a destination that holds nothing yet: the same record
// that encoding the source and decoding the bytes gives, without the bytes. encodedBytes, when
// given, receives the size of that encoding. On a refusal the destination is left zero-filled
// and false is returned.
template <class T>
bool xdrDeepCopy(const T& source, T& destination, std::uint64_t* encodedBytes = nullptr)
{
    static_assert(XdrHasCopyPass<T>::value, "a catalogue record");
    if (static_cast<const void*>(&source) == static_cast<void*>(&destination))
        return false;
    std::memcpy(static_cast<void*>(&destination), &source, sizeof(T));
    CppXdrCopier copier;
    try {
        copier.handle(CppXdr::PRINT_TYPENAME, destination);
    } catch (const CppXdrError&) {
        copier.releaseCopies();
        xdrZero(destination);
        return false;
    }
    if (encodedBytes)
        *encodedBytes = copier.getSize();
    return true;
}

// Hands a catalogue record's content over to a destination that holds nothing yet: what a deep
// copy would give, without copying. The source is refused (and left as it was) for what the copy
// pass refuses; taken, it is left zero-filled. encodedBytes as for xdrDeepCopy.
template <class T>
bool xdrTake(T& source, T& destination, std::uint64_t* encodedBytes = nullptr)
{
    static_assert(XdrHasCopyPass<T>::value, "a catalogue record");
    if (static_cast<void*>(&source) == static_cast<void*>(&destination))
        return false;
    CppXdrSizer sizer;
    try {
        sizer.handle(CppXdr::PRINT_TYPENAME, source);
    } catch (const CppXdrError&) {
        return false;
    }
    std::memcpy(static_cast<void*>(&destination), &source, sizeof(T));
    xdrZero(source);
    if (encodedBytes)
        *encodedBytes = sizer.getSize();
    return true;
}

} // namespace kiv
