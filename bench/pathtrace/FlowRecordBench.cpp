// Per message: decoding a NetFlow v9 message of every field type (one template, one record) and
// encoding the metadata block of 10 attributes, each beside the record codec's decode and encode
// of a kiv_md_attribute_list whose encoding has the same size. Allocations per call are counted.
#include "AllocationCounter.h"

#include "metadata/MetadataService.h"
#include "flowrecord/FlowRecord.h"

#include "log/Logger.h"
#include "xdr/CppXdrSizer.h"
#include "xdr/XdrRecord.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace kiv;

namespace {

const uint16_t everyType[] = {1,     2,     3,     4,     7,     8,     11,    12,    61,    89,    192,   195,   37000,
                              37003, 37004, 37006, 37007, 37011, 37012, 37013, 37014, 37016, 37017, 37019, 37021, 37023};

// Encodes one NetFlow v9 message holding a template with every type in everyType and one data
// record filling each field from the same 8-byte value.
QByteArray everyFieldMessage()
{
    NFv9::TemplateRecord t(nextNFv9TemplateId());
    for (uint16_t type : everyType)
        t.addTemplateField(NFv9::TemplateField(type, false));
    // Fields are ordered before the data record is built from the template.
    t.orderFields();
    NFv9::DataRecord d(t);
    const uint64_t value = 0x0102030405060708ull;
    for (uint16_t type : everyType)
        d.addDataField(type, &value);
    NFv9::Message m;
    m.addTemplate(t);
    m.addData(d);
    QByteArray out;
    m.encode(out);
    return out;
}

// Ten attributes of every value type, all flagged.
struct Attributes {
    std::vector<kiv_md_attribute_t> attrs;
    // With `mixed`, types cycle by i % 5 (string, uint32, uint64, uint16, uint8), so ten
    // attributes give two of each; otherwise every attribute is uint32.
    explicit Attributes(size_t count, bool mixed)
        : attrs(count)
    {
        // Static so every string attribute can point at it after the constructor returns; the list
        // holds the pointer, not a copy.
        static const unsigned char text[] = "studio-3";
        for (size_t i = 0; i < count; ++i) {
            kiv_md_attribute_t& a = attrs[i];
            a = kiv_md_attribute_t{};
            a.id = uint32_t(i + 1);
            a.signal = true;
            switch (mixed ? i % 5 : 1) {
            case 0:
                a.value.datatype = KIV_DATA_TYPE_STRING;
                a.value.u.strvalue = const_cast<unsigned char*>(text);
                break;
            case 1:
                a.value.datatype = KIV_DATA_TYPE_UINT32;
                a.value.u.ulvalue = uint32_t(i);
                break;
            case 2:
                a.value.datatype = KIV_DATA_TYPE_UINT64;
                a.value.u.ullvalue = i;
                break;
            case 3:
                a.value.datatype = KIV_DATA_TYPE_UINT16;
                a.value.u.usvalue = uint16_t(i);
                break;
            default:
                a.value.datatype = KIV_DATA_TYPE_UINT8;
                a.value.u.ucvalue = uint8_t(i);
                break;
            }
        }
    }
    // A view over `attrs`, valid only while this object lives and `attrs` is not resized.
    kiv_md_attribute_list_t list() { return kiv_md_attribute_list_t{attrs.size(), attrs.data()}; }
};

// A list of unsigned 32-bit attributes whose encoding is as close as it gets to `bytes`.
Attributes sameSize(int bytes)
{
    // Tries count + 1 attributes and returns count once that exceeds `bytes`: if 5 attributes fit
    // and 6 do not, the pass testing 6 returns 5; a single attribute comes back even if it alone
    // is too large.
    size_t count = 1;
    for (;; ++count) {
        Attributes a(count + 1, false);
        kiv_md_attribute_list_t l = a.list();
        CppXdrSizer sizer;
        sizer.handle(CppXdr::PRINT_TYPENAME, l);
        if (sizer.getSize() > uint64_t(bytes))
            return Attributes(count, false);
    }
}

void report(benchmark::State& state, int bytes, unsigned long allocsBefore)
{
    // Allocations are counted from `allocsBefore` across the whole loop; the iteration check
    // avoids dividing by zero when the loop ends before any iteration is counted.
    const unsigned long allocs = bench::allocationCount() - allocsBefore;
    state.counters["bytes"] = bytes;
    state.counters["allocs/op"] = double(allocs) / double(state.iterations() ? state.iterations() : 1);
    state.SetItemsProcessed(state.iterations());
}

void BM_NFv9Decode(benchmark::State& state)
{
    const QByteArray message = everyFieldMessage();
    // The counter is read after the message is built, so setup allocations are not charged to
    // decode.
    const unsigned long allocs = bench::allocationCount();
    for (auto _ : state) {
        NFv9::Message m;
        ByteReader reader(message);
        if (m.decode(reader, message.size()) != FR_OK) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(m);
    }
    report(state, message.size(), allocs);
}

void BM_XdrDecodeSameSize(benchmark::State& state)
{
    // The XDR list is sized to match the NFv9 message byte count.
    Attributes a = sameSize(everyFieldMessage().size());
    const QByteArray bytes = encodeXdr(a.list());
    const unsigned long allocs = bench::allocationCount();
    for (auto _ : state) {
        XdrRecord<kiv_md_attribute_list_t> list;
        if (!decodeXdr(bytes, list.value)) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(list.value);
    }
    report(state, bytes.size(), allocs);
}

void BM_BlockEncode(benchmark::State& state)
{
    Attributes a(10, true);
    const kiv_md_attribute_list_t list = a.list();
    QByteArray block;
    // One encode before counting gives the block size for the `bytes` counter; each iteration then
    // encodes into a fresh array.
    MetadataService::encodeAttributes(list, block);
    const unsigned long allocs = bench::allocationCount();
    for (auto _ : state) {
        QByteArray out;
        if (!MetadataService::encodeAttributes(list, out)) {
            state.SkipWithError("encode failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    report(state, block.size(), allocs);
}

void BM_XdrEncodeSameSize(benchmark::State& state)
{
    Attributes ten(10, true);
    QByteArray block;
    MetadataService::encodeAttributes(ten.list(), block);
    // Matched to the metadata block's size, so both encodes report comparable `bytes`.
    Attributes a = sameSize(block.size());
    const kiv_md_attribute_list_t list = a.list();
    int size = 0;
    const unsigned long allocs = bench::allocationCount();
    for (auto _ : state) {
        const QByteArray out = encodeXdr(list);
        // `size` keeps the last iteration's output length for the report.
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    report(state, size, allocs);
}

BENCHMARK(BM_NFv9Decode);
BENCHMARK(BM_XdrDecodeSameSize);
BENCHMARK(BM_BlockEncode);
BENCHMARK(BM_XdrEncodeSameSize);

} // namespace

BENCHMARK_MAIN();
