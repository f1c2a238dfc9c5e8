// Every record of the catalogue, filled through the catalogue description with a
// distinct non-zero value in every field, goes through writer, reader, printer and
// free pass: once with everything present, once with null and empty strings,
// empty lists and absent optional members, and once per union arm.
#include "XdrTestSupport.h"

#include "xdr/XdrCatalogue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>

using namespace xdrtest;
using kiv::XdrFieldInfo;
using kiv::XdrKind;
using kiv::XdrRecordInfo;

namespace {

const char secretText[] = "SECRET";
const unsigned char secretBytes[] = {0xde, 0xad, 0xbe, 0xef};

// Stores the low size bytes of value at place in host order, so a field's width comes from the
// catalogue and not from a C++ type; any width other than 1, 2, 4 or 8 fails the running test and
// leaves place untouched.
void putUnsigned(void* place, std::size_t size, std::uint64_t value)
{
    switch (size) {
    case 1: *static_cast<std::uint8_t*>(place) = std::uint8_t(value); break;
    case 2: *static_cast<std::uint16_t*>(place) = std::uint16_t(value); break;
    case 4: *static_cast<std::uint32_t*>(place) = std::uint32_t(value); break;
    case 8: *static_cast<std::uint64_t*>(place) = value; break;
    default: FAIL() << "width " << size;
    }
}

// Reads back an unsigned value of 1, 2, 4 or 8 bytes; any other width gives all ones, which never
// matches a real count or tag.
std::uint64_t getUnsigned(const void* place, std::size_t size)
{
    switch (size) {
    case 1: return *static_cast<const std::uint8_t*>(place);
    case 2: return *static_cast<const std::uint16_t*>(place);
    case 4: return *static_cast<const std::uint32_t*>(place);
    case 8: return *static_cast<const std::uint64_t*>(place);
    }
    return ~0ull;
}

// A field whose discriminator is negative belongs to no union arm and is always active; otherwise
// it is active only when the selected tag is one of its armValues.
bool armActive(const XdrFieldInfo& f, std::uint32_t selected)
{
    if (f.discriminator < 0)
        return true;
    for (std::size_t i = 0; i < f.numArmValues; ++i)
        if (f.armValues[i] == selected)
            return true;
    return false;
}

// The discriminator of an arm field is the index of the tag field in the same record; the first
// arm field found supplies it, and -1 means the record has no union.
int discriminatorOf(const XdrRecordInfo& info)
{
    for (std::size_t i = 0; i < info.numFields; ++i)
        if (info.fields[i].discriminator >= 0)
            return info.fields[i].discriminator;
    return -1;
}

// Fills records with values that differ from field to field.
class Filler {
public:
    // full selects present values rather than null, empty or absent ones; arm offsets the tag
    // choice so that each pass over a record picks a different union arm.
    Filler(bool full, unsigned arm) : _full(full), _arm(arm) {}

    // The tag is written first so that armActive can skip fields of arms not chosen, leaving them
    // zero from the calloc'd buffer. Adding the running counter to arm lets nested records pick
    // other arms than their parent, e.g. arm 1 with counter 5 and four tag values picks
    // unionValues[2].
    void record(const XdrRecordInfo& info, void* place, bool secret)
    {
        char* base = static_cast<char*>(place);
        const int disc = discriminatorOf(info);
        std::uint32_t selected = 0;
        if (disc >= 0) {
            selected = info.unionValues[(_arm + _counter) % info.numUnionValues];
            putUnsigned(base + info.fields[disc].offset, info.fields[disc].size, selected);
        }
        for (std::size_t i = 0; i < info.numFields; ++i) {
            const XdrFieldInfo& f = info.fields[i];
            if (int(i) == disc || !armActive(f, selected))
                continue;
            field(f, base, secret || f.secret);
        }
    }

private:
    // Pre-increment makes the first value 1, so no filled field is ever zero and a field lost in
    // transit shows up as a difference.
    std::uint64_t next() { return ++_counter; }

    char* text(bool secret)
    {
        // Odd counters give null and even ones an empty string, so one empty pass covers both
        // cases; full passes give "v" or secretText followed by the counter.
        if (!_full) // null and empty strings in turn
            return (next() & 1) ? nullptr : strdup("");
        std::string t = (secret ? std::string(secretText) : std::string("v")) + std::to_string(next());
        return strdup(t.c_str());
    }

    // Every range keeps values non-zero and positive for the signed kinds too: 1..120 fits an I8,
    // 1..30000 fits an I16.
    void value(XdrKind kind, std::size_t size, void* place, const XdrRecordInfo* rec, bool secret)
    {
        switch (kind) {
        case XdrKind::U8:
        case XdrKind::I8:
            putUnsigned(place, 1, next() % 120 + 1);
            break;
        case XdrKind::U16:
        case XdrKind::I16:
            putUnsigned(place, 2, next() % 30000 + 1);
            break;
        case XdrKind::U32:
        case XdrKind::I32:
        case XdrKind::Enum:
            // The set top byte makes a byte-order mistake visible; e.g. counter 3 stores
            // 0x01000003.
            putUnsigned(place, 4, 0x01000000u + next());
            break;
        case XdrKind::U64:
        case XdrKind::I64:
            // Counter 3 gives 0x0100000000300007, so both 32-bit halves are non-zero.
            putUnsigned(place, 8, 0x0100000000000000ull + (next() << 20) + 7);
            break;
        case XdrKind::Bool:
            *static_cast<bool*>(place) = true;
            break;
        case XdrKind::Double:
            *static_cast<double*>(place) = double(next()) + 0.25;
            break;
        case XdrKind::Str8:
        case XdrKind::Utf8:
            *static_cast<char**>(place) = text(secret);
            break;
        case XdrKind::NetAddr: {
            auto* a = static_cast<sockaddr_storage*>(place);
            const std::uint64_t n = next();
            // Odd counters give IPv6 and even ones IPv4. For n = 4 the port is 4 and the address
            // 0x0A000004 in host order; for n = 5 the IPv6 bytes run 6..21. The rest of
            // sockaddr_storage stays zero from calloc, which Comparer relies on since it compares
            // the whole structure.
            if (n & 1) {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(a);
                in6->sin6_family = AF_INET6;
                in6->sin6_port = htons(std::uint16_t(n));
                for (int i = 0; i < 16; ++i)
                    in6->sin6_addr.s6_addr[i] = std::uint8_t(n + i + 1);
            } else {
                auto* in4 = reinterpret_cast<sockaddr_in*>(a);
                in4->sin_family = AF_INET;
                in4->sin_port = htons(std::uint16_t(n));
                in4->sin_addr.s_addr = htonl(0x0A000000u + std::uint32_t(n));
            }
            break;
        }
        // Nested records recurse into record and so draw their own union arm from the shared
        // counter.
        case XdrKind::Record:
            record(*rec, place, secret);
            break;
        default:
            FAIL() << "no value of kind " << int(kind) << " size " << size;
        }
    }

    void field(const XdrFieldInfo& f, char* base, bool secret)
    {
        void* place = base + f.offset;
        switch (f.kind) {
        // The element count of an opaque lives in a separate field at auxOffset with width
        // auxSize; the empty pass stores count 0 with a null pointer.
        case XdrKind::Opaque: {
            unsigned char*& data = *static_cast<unsigned char**>(place);
            if (!_full) {
                putUnsigned(base + f.auxOffset, f.auxSize, 0);
                data = nullptr;
                break;
            }
            // Secret fields use the fixed secretBytes so the printer check can search for them;
            // others get 3 to 5 counter-derived bytes.
            const std::size_t n = secret ? sizeof secretBytes : 3 + next() % 3;
            data = static_cast<unsigned char*>(malloc(n));
            for (std::size_t i = 0; i < n; ++i)
                data[i] = secret ? secretBytes[i] : std::uint8_t(next());
            putUnsigned(base + f.auxOffset, f.auxSize, n);
            break;
        }
        case XdrKind::Bytes:
            // A fixed-size byte array: every byte is 1..250, so none is zero.
            for (std::size_t i = 0; i < f.size; ++i)
                static_cast<std::uint8_t*>(place)[i] = std::uint8_t(next() % 250 + 1);
            break;
        case XdrKind::List: {
            // A full pass gives 2 or 3 elements and an empty pass a null pointer with count 0;
            // calloc zeroes padding and unfilled arms inside each element.
            const std::size_t n = _full ? 2 + next() % 2 : 0;
            void* elements = n ? calloc(n, f.elementSize) : nullptr;
            for (std::size_t i = 0; i < n; ++i)
                value(f.elementKind, f.elementSize, static_cast<char*>(elements) + i * f.elementSize, f.record, secret);
            *static_cast<void**>(place) = elements;
            putUnsigned(base + f.auxOffset, f.auxSize, n);
            break;
        }
        case XdrKind::Optional: {
            void* element = nullptr;
            if (_full) {
                // One zeroed element is allocated and filled; an empty pass leaves the pointer
                // null to mean absent.
                element = calloc(1, f.elementSize);
                value(f.elementKind, f.elementSize, element, f.record, secret);
            }
            *static_cast<void**>(place) = element;
            break;
        }
        // Left as the calloc'd zero: Comparer expects a null reserved pointer after decoding, and
        // NoWire fields are not encoded.
        case XdrKind::Reserved:
        case XdrKind::NoWire:
            break;
        default:
            value(f.kind, f.size, place, f.record, secret);
        }
    }

    bool _full;
    unsigned _arm;
    // Shared across the whole record tree, so values differ from field to field and from one
    // nested record to the next.
    std::uint64_t _counter = 0;
};

// Compares two records field by field; reports the path of the first difference.
class Comparer {
public:
    // Path of the first difference, e.g. "kiv_x.items[1].name" or "kiv_x.items count"; only
    // written when a comparison fails.
    std::string diff;

    // The tag is read from a only, so a differing tag shows up when the tag field itself is
    // compared. NoWire fields are skipped because they never reach the encoding and cannot match
    // after decoding.
    bool record(const XdrRecordInfo& info, const void* a, const void* b, const std::string& path)
    {
        const char* pa = static_cast<const char*>(a);
        const char* pb = static_cast<const char*>(b);
        const int disc = discriminatorOf(info);
        std::uint32_t selected = 0;
        if (disc >= 0)
            selected = std::uint32_t(getUnsigned(pa + info.fields[disc].offset, info.fields[disc].size));
        for (std::size_t i = 0; i < info.numFields; ++i) {
            const XdrFieldInfo& f = info.fields[i];
            if (!armActive(f, selected) || f.kind == XdrKind::NoWire)
                continue;
            if (!field(f, pa, pb, path + "." + f.name))
                return false;
        }
        return true;
    }

private:
    bool fail(const std::string& path)
    {
        diff = path;
        return false;
    }

    bool value(XdrKind kind, std::size_t size, const void* a, const void* b, const XdrRecordInfo* rec,
               const std::string& path)
    {
        switch (kind) {
        case XdrKind::Str8:
        case XdrKind::Utf8: {
            const char* sa = *static_cast<char* const*>(a);
            const char* sb = *static_cast<char* const*>(b);
            // Null and empty are distinct values: both must be null, or both non-null with equal
            // text.
            if ((sa == nullptr) != (sb == nullptr) || (sa && std::strcmp(sa, sb) != 0))
                return fail(path);
            return true;
        }
        case XdrKind::Record:
            return record(*rec, a, b, path);
        case XdrKind::Bool:
            // Compared as bool rather than by bytes so that any non-zero representation counts as
            // true.
            return *static_cast<const bool*>(a) == *static_cast<const bool*>(b) || fail(path);
        case XdrKind::NetAddr:
            return std::memcmp(a, b, sizeof(sockaddr_storage)) == 0 || fail(path);
        default:
            // Byte comparison suits integers, enums, doubles and byte arrays, whose size comes
            // from the field.
            return std::memcmp(a, b, size) == 0 || fail(path);
        }
    }

    bool field(const XdrFieldInfo& f, const char* a, const char* b, const std::string& path)
    {
        switch (f.kind) {
        case XdrKind::Opaque: {
            const std::uint64_t na = getUnsigned(a + f.auxOffset, f.auxSize);
            const std::uint64_t nb = getUnsigned(b + f.auxOffset, f.auxSize);
            const unsigned char* da = *reinterpret_cast<unsigned char* const*>(a + f.offset);
            const unsigned char* db = *reinterpret_cast<unsigned char* const*>(b + f.offset);
            // Lengths must agree first; data is compared only when non-empty, since empty opaques
            // carry null pointers.
            if (na != nb || (na != 0 && std::memcmp(da, db, na) != 0))
                return fail(path);
            return true;
        }
        case XdrKind::List: {
            const std::uint64_t na = getUnsigned(a + f.auxOffset, f.auxSize);
            // A count mismatch is reported separately, so element access never reads past the
            // shorter list.
            if (na != getUnsigned(b + f.auxOffset, f.auxSize))
                return fail(path + " count");
            const char* ea = *reinterpret_cast<char* const*>(a + f.offset);
            const char* eb = *reinterpret_cast<char* const*>(b + f.offset);
            for (std::uint64_t i = 0; i < na; ++i)
                if (!value(f.elementKind, f.elementSize, ea + i * f.elementSize, eb + i * f.elementSize, f.record,
                           path + "[" + std::to_string(i) + "]"))
                    return false;
            return true;
        }
        case XdrKind::Optional: {
            const void* ea = *reinterpret_cast<void* const*>(a + f.offset);
            const void* eb = *reinterpret_cast<void* const*>(b + f.offset);
            // Presence must agree before contents are compared; two absent members are equal.
            if ((ea == nullptr) != (eb == nullptr))
                return fail(path + " presence");
            return ea == nullptr || value(f.elementKind, f.elementSize, ea, eb, f.record, path);
        }
        case XdrKind::Reserved:
            // Only the second record is checked: whatever the decoder produced for a reserved
            // field must be null.
            return *reinterpret_cast<void* const*>(b + f.offset) == nullptr || fail(path);
        default:
            return value(f.kind, f.size, a + f.offset, b + f.offset, f.record, path);
        }
    }
};

struct Buffer {
    // calloc zeroes the record, so every field that is not filled is zero or null, as the Filler
    // and Comparer both expect.
    explicit Buffer(std::size_t size) : bytes(calloc(1, size)) {}
    ~Buffer() { free(bytes); }
    void* bytes;
};

// The round trip of one filled record; returns the encoded size.
void roundTrip(const XdrRecordInfo& info, bool full, unsigned arm)
{
    SCOPED_TRACE(std::string(info.name) + (full ? " full" : " empty") + " arm " + std::to_string(arm));
    Buffer original(info.size), decoded(info.size);
    Filler(full, arm).record(info, original.bytes, false);

    // The writer's record path (sized, then written in one piece) and its steps one by
    // one through the virtual visit give the same bytes.
    kiv::CppXdrWriter writer;
    // write is the writer's whole-record path, visit the generic per-field traversal; both must
    // produce identical bytes, and the sizer must count exactly that many.
    info.write(writer, nullptr, original.bytes);
    const QByteArray bytes = writer.getOutput();
    kiv::CppXdrWriter stepwise;
    info.visit(stepwise, nullptr, original.bytes);
    EXPECT_EQ(stepwise.getOutput(), bytes);
    kiv::CppXdrSizer sizer;
    info.visit(sizer, nullptr, original.bytes);
    EXPECT_EQ(sizer.getSize(), std::uint64_t(bytes.size()));

    // Both reader paths give the original back.
    kiv::CppXdrReader reader(bytes, false);
    ASSERT_NO_THROW(info.read(reader, nullptr, decoded.bytes));
    // The reader must consume every byte, not merely decode something valid from a prefix.
    EXPECT_EQ(reader.getPosition(), std::uint32_t(bytes.size()));
    Comparer comparer;
    EXPECT_TRUE(comparer.record(info, original.bytes, decoded.bytes, info.name)) << "differs at " << comparer.diff;
    Buffer stepwiseDecoded(info.size);
    kiv::CppXdrReader stepwiseReader(bytes, false);
    ASSERT_NO_THROW(info.visit(stepwiseReader, nullptr, stepwiseDecoded.bytes));
    EXPECT_TRUE(comparer.record(info, original.bytes, stepwiseDecoded.bytes, info.name)) << "differs at " << comparer.diff;

    // Encoding the decoded record again must reproduce the bytes, which catches fields that decode
    // and compare equal but are stored differently.
    kiv::CppXdrWriter again;
    info.visit(again, nullptr, decoded.bytes);
    EXPECT_EQ(again.getOutput(), bytes);

    // The copy pass gives what the round trip gives and counts the encoding's size; it owns
    // all it points to (compared after the original is freed).
    Buffer copied(info.size);
    std::uint64_t copiedBytes = 0;
    // The copy also reports the encoded size, which must match the writer's output.
    ASSERT_TRUE(info.copy(original.bytes, copied.bytes, &copiedBytes));
    EXPECT_EQ(copiedBytes, std::uint64_t(bytes.size()));

    kiv::CppXdrToString printer;
    info.visit(printer, nullptr, decoded.bytes);
    const std::string text = printer.getString().toStdString();
    // Printed text must start with the type name and an opening brace, and must not reveal secret
    // strings or secret opaque bytes.
    EXPECT_EQ(text.rfind(std::string(info.typeName) + " = {", 0), 0u) << text;
    EXPECT_EQ(text.find(secretText), std::string::npos) << text;
    EXPECT_EQ(text.find("deadbeef"), std::string::npos) << text;

    kiv::CppXdrDtor dtor;
    // The original is freed before the copy is compared or written, so any pointer the copy shares
    // with it would show up here as a use of freed memory.
    info.visit(dtor, nullptr, original.bytes);
    EXPECT_TRUE(comparer.record(info, decoded.bytes, copied.bytes, info.name)) << "copy differs at " << comparer.diff;
    kiv::CppXdrWriter copiedWriter;
    info.visit(copiedWriter, nullptr, copied.bytes);
    EXPECT_EQ(copiedWriter.getOutput(), bytes);
    // Each record that still owns heap memory is released by the destructor visitor.
    info.visit(dtor, nullptr, copied.bytes);
    info.visit(dtor, nullptr, decoded.bytes);
    info.visit(dtor, nullptr, stepwiseDecoded.bytes);
}

} // namespace

TEST(RecordRoundTrip, WholeCatalogue)
{
    std::size_t count = 0;
    const XdrRecordInfo* const* records = kiv::xdrCatalogue(&count);
    // Guards against an empty or truncated catalogue that would otherwise pass trivially.
    ASSERT_GE(count, 100u);
    for (std::size_t i = 0; i < count; ++i) {
        roundTrip(*records[i], false, 0);
        // Each arm of the record's own union in turn; nested unions vary with the fill.
        const std::size_t arms = std::max<std::size_t>(records[i]->numUnionValues, 4);
        for (unsigned arm = 0; arm < arms; ++arm)
            roundTrip(*records[i], true, arm);
    }
}

TEST(RecordRoundTrip, CatalogueDescribesEveryRecordOnce)
{
    std::size_t count = 0;
    const XdrRecordInfo* const* records = kiv::xdrCatalogue(&count);
    std::set<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        // insert reports a duplicate name; each type name must be the record name plus "_t", and
        // lookup by name must return the very same descriptor.
        EXPECT_TRUE(names.insert(records[i]->name).second) << records[i]->name;
        EXPECT_EQ(std::string(records[i]->typeName), std::string(records[i]->name) + "_t");
        EXPECT_EQ(kiv::xdrRecordInfo(records[i]->name), records[i]);
    }
    // The template lookup of the type name agrees with the catalogue for one known record.
    EXPECT_EQ(kiv::xdrRecordInfo("kiv_nghbr")->typeName, kiv::getKivType<kiv_nghbr>());
}

// Truncated and corrupted forms of deep records decode or fail cleanly: no read
// past the input (it lies in a block of exactly its size), nothing leaked.
TEST(RecordRoundTrip, MalformedInputFailsCleanly)
{
    const char* deep[] = {"kiv_event_notification", "kiv_reg_request_event", "kiv_vm_statistics",
                          "kiv_location_list", "kiv_sd_event", "kiv_credentials"};
    LogCapture quiet;
    int decoded = 0, refused = 0;
    for (const char* name : deep) {
        const XdrRecordInfo& info = *kiv::xdrRecordInfo(name);
        // One pass per union arm, or a single pass for records without a union.
        for (unsigned arm = 0; arm < std::max<std::size_t>(info.numUnionValues, 1); ++arm) {
            Buffer original(info.size);
            Filler(true, arm).record(info, original.bytes, false);
            kiv::CppXdrWriter writer;
            info.visit(writer, nullptr, original.bytes);
            kiv::CppXdrDtor dtor;
            // The encoded bytes are all that is needed, so the filled original is released at
            // once.
            info.visit(dtor, nullptr, original.bytes);
            const QByteArray good = writer.getOutput();

            // Through the reader's own record path and through the virtual visit alike.
            auto attempt = [&](const QByteArray& bytes) {
                // An exact-size heap block, at least one byte so an empty input still gets a real
                // allocation; fromRawData reads from it without copying, so any read past the end
                // lands outside the block.
                char* exact = static_cast<char*>(malloc(std::max(1, bytes.size())));
                std::memcpy(exact, bytes.constData(), bytes.size());
                for (bool stepwise : {false, true}) {
                    Buffer record(info.size);
                    // The reader's flag alternates with the arm, so both settings see malformed
                    // input.
                    kiv::CppXdrReader reader(QByteArray::fromRawData(exact, bytes.size()), arm & 1);
                    try {
                        if (stepwise)
                            info.visit(reader, nullptr, record.bytes);
                        else
                            info.read(reader, nullptr, record.bytes);
                        ++decoded;
                    } catch (const kiv::CppXdrError&) {
                        ++refused;
                    }
                    // The destructor runs whether decoding succeeded or threw, so it must cope
                    // with partly decoded records.
                    kiv::CppXdrDtor free;
                    info.visit(free, nullptr, record.bytes);
                }
                std::free(exact);
            };
            // Every proper prefix, from empty up to one byte short, is tried.
            for (int n = 0; n < good.size(); ++n)
                attempt(good.left(n));
            const char noise[] = {'\x00', '\xff', '\x7f', '\x04'};
            // Each byte position is overwritten in turn with each of four values.
            for (int at = 0; at < good.size(); ++at)
                for (char c : noise) {
                    QByteArray bad = good;
                    bad[at] = c;
                    attempt(bad);
                }
        }
    }
    // Both outcomes must occur: some corruptions still decode, others must raise CppXdrError.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(refused, 0);
}
