// Every record of the catalogue: decode, re-encode, decode again, compare, print, free.
// The first decode and the encodes go through the virtual steps, the second decode and a
// second encode through the reader's and the writer's own record paths. A deep copy of the
// decoded record encodes the same and counts the encoding's size.
// Input: two bytes choosing the record (the top bit: null strings decode as empty), then
// the record's wire bytes.
#include "FuzzSupport.h"
#include "xdr/CppXdrDtor.h"
#include "xdr/CppXdrReader.h"
#include "xdr/CppXdrSizer.h"
#include "xdr/CppXdrToString.h"
#include "xdr/CppXdrWriter.h"
#include "xdr/XdrCatalogue.h"

#include <cstdlib>

namespace {

// One zero-filled record of a catalogue type; what it holds is freed with it.
class Record {
public:
    explicit Record(const kiv::XdrRecordInfo& info) : _info(info), _bytes(std::calloc(1, info.size)) {}
    ~Record()
    {
        kiv::CppXdrDtor dtor;
        _info.visit(dtor, nullptr, _bytes);
        std::free(_bytes);
    }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    // False when the bytes are refused.
    bool decode(const QByteArray& bytes, bool nullAsEmpty, std::uint32_t* used = nullptr)
    {
        kiv::CppXdrReader reader(bytes, nullAsEmpty);
        try {
            _info.visit(reader, nullptr, _bytes);
        } catch (const kiv::CppXdrError&) {
            return false;
        }
        if (used)
            *used = reader.getPosition();
        return true;
    }

    // The record path, reading the bytes in place.
    bool read(const QByteArray& bytes, bool nullAsEmpty, std::uint32_t* used)
    {
        kiv::CppXdrReader reader(bytes, nullAsEmpty, kiv::CppXdrReader::InPlace());
        try {
            _info.read(reader, nullptr, _bytes);
        } catch (const kiv::CppXdrError&) {
            return false;
        }
        if (used)
            *used = reader.getPosition();
        return true;
    }

    QByteArray encode()
    {
        kiv::CppXdrWriter writer;
        try {
            _info.visit(writer, nullptr, _bytes);
        } catch (const kiv::CppXdrError&) {
            kivfuzz::fail(_info.name, "a decoded record does not encode");
        }
        kiv::CppXdrSizer sizer;
        _info.visit(sizer, nullptr, _bytes);
        kivfuzz::check(sizer.getSize() == std::uint64_t(writer.getOutput().size()), _info.name,
                       "the sizer and the writer disagree");
        kiv::CppXdrWriter sized;
        try {
            _info.write(sized, nullptr, _bytes);
        } catch (const kiv::CppXdrError&) {
            kivfuzz::fail(_info.name, "a decoded record does not encode on the record path");
        }
        kivfuzz::check(sized.getOutput() == writer.getOutput(), _info.name,
                       "the writer's record path and its steps disagree");
        return writer.getOutput();
    }

    // A deep copy through the copy pass into another record of the type.
    void copyInto(Record& other)
    {
        std::uint64_t counted = 0;
        kivfuzz::check(_info.copy(_bytes, other._bytes, &counted), _info.name, "a decoded record does not copy");
        kivfuzz::check(other.encode() == encode(), _info.name, "its copy encodes differently");
        kivfuzz::check(counted == std::uint64_t(encode().size()), _info.name, "the copy miscounts the encoding");
    }

    void print()
    {
        kiv::CppXdrToString printer;
        _info.visit(printer, nullptr, _bytes);
        kivfuzz::check(!printer.getString().isEmpty(), _info.name, "printed nothing");
    }

private:
    const kiv::XdrRecordInfo& _info;
    void* _bytes;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivfuzz::quietLogs();
    kivfuzz::Input input(data, size);
    std::size_t count = 0;
    const kiv::XdrRecordInfo* const* records = kiv::xdrCatalogue(&count);
    const std::uint16_t selector = input.u16();
    const kiv::XdrRecordInfo& info = *records[(selector & 0x7FFF) % count];
    const bool nullAsEmpty = (selector & 0x8000) != 0;

    Record first(info);
    if (!first.decode(input.rest(), nullAsEmpty))
        return 0;
    const QByteArray encoded = first.encode();
    Record second(info);
    std::uint32_t used = 0;
    kivfuzz::check(second.read(encoded, nullAsEmpty, &used), info.name, "its own encoding is refused");
    kivfuzz::check(used == std::uint32_t(encoded.size()), info.name, "its own encoding is not read whole");
    kivfuzz::check(second.encode() == encoded, info.name, "decoded again, it encodes differently");
    second.print();
    Record copy(info);
    first.copyInto(copy);
    return 0;
}
