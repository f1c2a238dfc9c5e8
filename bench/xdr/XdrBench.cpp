// Encode and decode cost per record of four typical records, and the heap
// allocations each takes (counted by wrapping the C allocator in this program),
// beside two anchors measured in the same run: the same records encoded and
// decoded by hand-written XDR code, and protobuf messages with the same fields.
// A floor per record replays only the allocator calls its encode and decode make.
#include "AllocationCounter.h"
#include "HandXdr.h"

#include "xdr/CppXdrDtor.h"
#include "xdr/CppXdrReader.h"
#include "xdr/CppXdrWriter.h"
#include "xdr/VmStatistics.h"
#include "xdr/XdrCatalogue.h"
#include "xdr/XdrRecord.h"

#include <benchmark/benchmark.h>

#ifdef KIV_BENCH_PROTOBUF
#include "BenchRecords.pb.h"
#endif

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies the literal onto the heap with strdup, so each text field of a filled record points at
// its own block rather than at read-only storage; the cast only changes the character type to the
// one the records use.
unsigned char* text(const char* s)
{
    return reinterpret_cast<unsigned char*>(strdup(s));
}

// Every number of a statistics block non-zero and distinct, as in a busy report.
void fillNumbers(const kiv::XdrRecordInfo& info, void* record, std::uint64_t seed)
{
    // Walks the catalogue's field table and writes at each field's byte offset a value derived
    // from the seed and the field's index. For seed 1 and field 2, v is 15: a U8 gets 1 + 15 % 250
    // = 16, a U32 gets 100000 + 15 * 1013 = 115195, and a U64 gets 1700000000000 + 15 * 1000003 =
    // 1700015000045. Fields of any other kind keep what they held.
    for (std::size_t i = 0; i < info.numFields; ++i) {
        const kiv::XdrFieldInfo& f = info.fields[i];
        auto* at = static_cast<unsigned char*>(record) + f.offset;
        const std::uint64_t v = seed + 7 * i;
        switch (f.kind) {
        case kiv::XdrKind::U8:
            *at = std::uint8_t(1 + v % 250);
            break;
        case kiv::XdrKind::U32: {
            const std::uint32_t n = std::uint32_t(100000 + v * 1013);
            // memcpy writes through the byte pointer without assuming the offset is aligned for a
            // 32-bit store.
            std::memcpy(at, &n, 4);
            break;
        }
        case kiv::XdrKind::U64: {
            const std::uint64_t n = 1700000000000ull + v * 1000003;
            std::memcpy(at, &n, 8);
            break;
        }
        default:
            break;
        }
    }
}

void fillStatistics(kiv_vm_statistics& s)
{
    // The constructor sets the variant first, so the flow_rtp arm of the union is the one filled
    // below.
    kiv::vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_RTP, &s);
    s.flow = 0x0200000000000007ull;
    s.interval_start = 1700000000000ull;
    s.interval_end = 1700000005000ull;
    // The returned pointer is dereferenced unchecked, so every name passed here must be in the
    // catalogue. Seeds 1, 100 + i and 200 + i keep the numbers of each block distinct from the
    // others'.
    fillNumbers(*kiv::xdrRecordInfo("kiv_vm_stats_ip"), s.u.flow_rtp.ip, 1);
    // Sizes the SSRC array to two entries before the loop indexes ssrcs[0] and ssrcs[1]; num_ssrcs
    // then reads 2 where protoStatistics iterates it.
    kiv::vm_statistics_resize_rtp_ssrcs(&s.u.flow_rtp, 2);
    for (std::size_t i = 0; i < 2; ++i) {
        kiv_vm_stats_rtp_ssrc& e = s.u.flow_rtp.ssrcs[i];
        e.ssrc = 0x1000 + std::uint32_t(i);
        e.direction = i ? KIV_FLOW_DIRECTION_OUTBOUND : KIV_FLOW_DIRECTION_INBOUND;
        fillNumbers(*kiv::xdrRecordInfo("kiv_vm_stats_rtp"), e.rtp, 100 + i);
        fillNumbers(*kiv::xdrRecordInfo("kiv_vm_stats_elementary_stream"), e.es, 200 + i);
    }
}

void fillNeighbour(kiv_nghbr& n)
{
    // Zeroing first leaves every field not set below at zero, pointers included.
    std::memset(&n, 0, sizeof n);
    n.change_mask = 3;
    n.netif_id = 4;
    n.proto_id = 2;
    n.physical_addr.hw_family = 1;
    std::memcpy(n.physical_addr.u.mac6, "\x00\x11\x22\x33\x44\x55", 6);
    // net_addr is written through a sockaddr_in view: IPv4 family, and the address stored in
    // network byte order by htonl.
    auto* in4 = reinterpret_cast<sockaddr_in*>(&n.net_addr);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(0x0A000001);
    n.chassis_name = text("switch-3.example.net");
    n.local_if_name = text("eth0");
    n.remote_if_name = text("GigabitEthernet1/0/12");
    n.mtu = 1500;
    n.sys_cap.capabilities = 0x14;
    n.sys_cap.enabled = 0x4;
    n.phy_layer_info.full_duplex = true;
    n.phy_layer_info.speed = 1000;
    n.vlan_info_tags.num_tags = 2;
    // calloc'd to exactly num_tags entries; the count and the allocation must stay in step.
    n.vlan_info_tags.tags = static_cast<kiv_vlan_info_tag*>(calloc(2, sizeof(kiv_vlan_info_tag)));
    n.vlan_info_tags.tags[0] = {1, 100, nullptr};
    n.vlan_info_tags.tags[1] = {2, 200, nullptr};
    n.device_info.sysname = text("switch-3");
    n.device_info.sw_rev = text("15.2(7)E");
    n.device_info.model_name = text("WS-C3850");
    n.cos = 5;
    n.addresses.num_addrs = 1;
    n.addresses.addrs = static_cast<kiv_netaddr_t*>(calloc(1, sizeof(kiv_netaddr_t)));
    // Copies the whole address structure by value, so the list's only entry equals net_addr.
    n.addresses.addrs[0] = n.net_addr;
}

// Parallel to civicTypes: index i pairs a type with its value, and both arrays must hold the five
// entries the fill loop reads.
const char* const civicValues[] = {"Bayern", "Muenchen", "Marienplatz", "8", "3. OG"};
const std::uint8_t civicTypes[] = {1, 3, 34, 19, 27};

void fillCivicLocation(kiv_location& l)
{
    std::memset(&l, 0, sizeof l);
    l.change_mask = 1;
    l.timestamp = 1700000000;
    l.netif_id = 4;
    l.proto_id = 2;
    // The civic block is separately heap-allocated, so the record owns it as well as the strings
    // inside it.
    l.civic = static_cast<kiv_loc_civic*>(calloc(1, sizeof(kiv_loc_civic)));
    // Two bytes with no terminator; protoCivicLocation copies exactly two.
    l.civic->country_code[0] = 'D';
    l.civic->country_code[1] = 'E';
    // Must match the five entries calloc'd on the next line and the loop bound.
    l.civic->num_catypes = 5;
    l.civic->catypes = static_cast<kiv_loc_catype*>(calloc(5, sizeof(kiv_loc_catype)));
    for (int i = 0; i < 5; ++i) {
        l.civic->catypes[i].catype = civicTypes[i];
        l.civic->catypes[i].datatype = KIV_DATA_TYPE_STRING;
        l.civic->catypes[i].u.strvalue = text(civicValues[i]);
    }
}

// A monitor's report event, the notification sent most often.
void fillEvent(kiv_event_notification& e)
{
    std::memset(&e, 0, sizeof e);
    e.event = KIV_EVENT_VM_ALARM_START;
    // The event code selects vm_report as the live union member, allocated here so the record owns
    // it.
    e.u.vm_report = static_cast<kiv_vm_report_info*>(calloc(1, sizeof(kiv_vm_report_info)));
    e.u.vm_report->monitor_handle = 0x0300000000000012ull;
    e.u.vm_report->seq_number = 4711;
}

template <class T>
QByteArray codecBytes(T& record)
{
    // The codec's writer serves as the reference encoding that every correctness check below
    // compares against. The record is taken by non-const reference because handle takes it that
    // way.
    kiv::CppXdrWriter writer;
    writer.handle(nullptr, record);
    return writer.getOutput();
}

void countAllocations(benchmark::State& state, unsigned long before)
{
    // The allocation counter delta covers the whole loop; kAvgIterations divides it by the
    // iteration count. For example, 3000 allocations over 1000 iterations report 3 per record.
    state.counters["allocs/record"] =
        benchmark::Counter(double(kiv::bench::allocationCount() - before), benchmark::Counter::kAvgIterations);
}

// ---- the codec ----------------------------------------------------------------------------

// The codec as its callers run it (the client's stubs, the daemon's functions): encodeXdr
// and decodeXdr, then the free pass.
template <class T>
void encodeBench(benchmark::State& state, void (*fill)(T&))
{
    T record;
    // The record is filled once outside the loop, so only encodeXdr is timed.
    fill(record);
    const unsigned long before = kiv::bench::allocationCount();
    for (auto _ : state) {
        const QByteArray bytes = kiv::encodeXdr(record);
        benchmark::DoNotOptimize(bytes.constData());
    }
    countAllocations(state, before);
    // Freed after the count is taken, so the release does not add to allocs/record.
    kiv::freeXdrRecord(record);
}

template <class T>
void decodeBench(benchmark::State& state, void (*fill)(T&))
{
    T record;
    fill(record);
    // Reference bytes come from a filled record, which is freed at once; every decode then works
    // from these bytes alone.
    const QByteArray bytes = codecBytes(record);
    kiv::freeXdrRecord(record);
    T check;
    // Round-trip check: decode the bytes, re-encode them, and expect them back byte for byte
    // before any timing is trusted.
    if (!kiv::decodeXdr(bytes, check) || codecBytes(check) != bytes)
        state.SkipWithError("the codec does not give the record back");
    kiv::freeXdrRecord(check);
    state.counters["bytes"] = bytes.size();
    const unsigned long before = kiv::bench::allocationCount();
    for (auto _ : state) {
        // A fresh record each iteration, so no decode sees what an earlier one left behind.
        T decoded;
        kiv::decodeXdr(bytes, decoded);
        benchmark::DoNotOptimize(&decoded);
        // Release happens inside the timed loop, so both the time and allocs/record include
        // freeing what the decode allocated.
        kiv::CppXdrDtor dtor;
        dtor.handle(nullptr, decoded);
    }
    countAllocations(state, before);
}

// The floor under the codec: only the calls of the C allocator that one encode and one decode
// of the record make (the output buffer, then what the decoded record owns, each freed as the
// codec's callers free it), replayed in the same order with the same sizes, nothing else.
template <class T>
void allocationFloorBench(benchmark::State& state, void (*fill)(T&))
{
    T record;
    fill(record);
    // The trace holds at most 256 events; stopAllocationTrace reports how many were recorded.
    kiv::bench::AllocationEvent events[256];
    kiv::bench::startAllocationTrace(events, sizeof events / sizeof events[0]);
    {
        const QByteArray bytes = kiv::encodeXdr(record);
        T decoded;
        kiv::decodeXdr(bytes, decoded);
        kiv::CppXdrDtor dtor;
        dtor.handle(nullptr, decoded);
    }
    const std::size_t count = kiv::bench::stopAllocationTrace();
    // The source record is freed after the trace stops, so its own releases are not replayed.
    kiv::freeXdrRecord(record);

    // Each release refers to the slot of the allocation it frees.
    struct Step {
        bool release;
        std::size_t sizeOrSlot;
    };
    // steps is the replay script. live holds one entry per traced allocation, in order, so an
    // allocation's index in live is its slot.
    std::vector<Step> steps;
    std::vector<const void*> live;
    for (std::size_t i = 0; i < count; ++i) {
        const kiv::bench::AllocationEvent& e = events[i];
        if (!e.release) {
            // An allocation step stores the requested size; slots are handed out in this same
            // order during replay.
            steps.push_back({false, e.size});
            live.push_back(e.pointer);
            continue;
        }
        // Searches from the newest slot backwards for the pointer. A freed slot is nulled below,
        // so an address reused by a later allocation matches only its current holder. Example:
        // malloc A (64), malloc B (16), free A gives the steps alloc 64, alloc 16, release 0.
        std::size_t slot = live.size();
        while (slot > 0 && live[slot - 1] != e.pointer)
            --slot;
        // A slot of 0 means the pointer was not among the live traced allocations.
        if (slot == 0)
            continue; // freed what the traced code did not allocate
        steps.push_back({true, slot - 1});
        live[slot - 1] = nullptr;
    }
    // One pointer per traced allocation; next runs through them in allocation order, so release
    // steps find the block they name.
    std::vector<void*> slots(live.size());
    const unsigned long before = kiv::bench::allocationCount();
    for (auto _ : state) {
        std::size_t next = 0;
        for (const Step& step : steps) {
            if (step.release) {
                std::free(slots[step.sizeOrSlot]);
            } else {
                slots[next] = std::malloc(step.sizeOrSlot);
                benchmark::DoNotOptimize(slots[next]);
                ++next;
            }
        }
    }
    // allocs/record here is the allocator's own share of the codec's cost, with no encoding or
    // decoding work around it.
    countAllocations(state, before);
}

// ---- hand-written XDR: the same bytes ------------------------------------------------------

template <class T>
void handEncodeBench(benchmark::State& state, void (*fill)(T&))
{
    T record;
    fill(record);
    // The hand encoder must produce exactly the codec's bytes, or the comparison between the two
    // means nothing.
    if (handxdr::encode(record) != codecBytes(record))
        state.SkipWithError("the hand-written bytes differ from the codec's");
    const unsigned long before = kiv::bench::allocationCount();
    for (auto _ : state) {
        const QByteArray bytes = handxdr::encode(record);
        benchmark::DoNotOptimize(bytes.constData());
    }
    countAllocations(state, before);
    kiv::freeXdrRecord(record);
}

template <class T>
void handDecodeBench(benchmark::State& state, void (*fill)(T&))
{
    T record;
    fill(record);
    const QByteArray bytes = codecBytes(record);
    kiv::freeXdrRecord(record);
    T check;
    // The hand decoder's result is re-encoded with the codec, so both decoders are held to the
    // same bytes.
    if (!handxdr::decode(bytes, check) || codecBytes(check) != bytes)
        state.SkipWithError("the hand-written decoder does not give the record back");
    // Memory from handxdr::decode is released with handxdr::release, as in the timed loop.
    handxdr::release(check);
    state.counters["bytes"] = bytes.size();
    const unsigned long before = kiv::bench::allocationCount();
    for (auto _ : state) {
        T decoded;
        // The result is not checked inside the loop; the check above already ran on the same
        // bytes.
        handxdr::decode(bytes, decoded);
        benchmark::DoNotOptimize(&decoded);
        handxdr::release(decoded);
    }
    countAllocations(state, before);
}

// Defines and registers five benchmarks per record: codec encode and decode, hand-written encode
// and decode, and the allocation floor, all sharing one fill function.
#define KIV_XDR_BENCHES(Name, Type, fill)                                                        \
    void BM_Encode##Name(benchmark::State& s) { encodeBench<Type>(s, fill); }                     \
    void BM_Decode##Name(benchmark::State& s) { decodeBench<Type>(s, fill); }                     \
    void BM_HandEncode##Name(benchmark::State& s) { handEncodeBench<Type>(s, fill); }             \
    void BM_HandDecode##Name(benchmark::State& s) { handDecodeBench<Type>(s, fill); }             \
    void BM_AllocationFloor##Name(benchmark::State& s) { allocationFloorBench<Type>(s, fill); }   \
    BENCHMARK(BM_Encode##Name);                                                                  \
    BENCHMARK(BM_Decode##Name);                                                                  \
    BENCHMARK(BM_HandEncode##Name);                                                              \
    BENCHMARK(BM_HandDecode##Name);                                                              \
    BENCHMARK(BM_AllocationFloor##Name)

// Four records at five benchmarks each make 20 XDR benchmarks.
KIV_XDR_BENCHES(Statistics, kiv_vm_statistics, fillStatistics);
KIV_XDR_BENCHES(Neighbour, kiv_nghbr, fillNeighbour);
KIV_XDR_BENCHES(CivicLocation, kiv_location, fillCivicLocation);
KIV_XDR_BENCHES(Event, kiv_event_notification, fillEvent);

// ---- protobuf: messages with the same fields and values ------------------------------------

#ifdef KIV_BENCH_PROTOBUF

// The numbers of a C record into the message fields of the same names.
void copyNumbers(const char* recordName, const void* record, google::protobuf::Message& message)
{
    // Matches catalogue fields to message fields by name. Fields the message lacks, and fields
    // wider than 8 bytes, are skipped.
    const kiv::XdrRecordInfo& info = *kiv::xdrRecordInfo(recordName);
    const google::protobuf::Descriptor* descriptor = message.GetDescriptor();
    const google::protobuf::Reflection* reflection = message.GetReflection();
    for (std::size_t i = 0; i < info.numFields; ++i) {
        const kiv::XdrFieldInfo& f = info.fields[i];
        const google::protobuf::FieldDescriptor* field = descriptor->FindFieldByName(f.name);
        if (!field || f.size > 8)
            continue;
        std::uint64_t v = 0;
        // Copies f.size bytes into the start of a zeroed 64-bit value, which yields the field's
        // number on a little-endian host.
        std::memcpy(&v, static_cast<const unsigned char*>(record) + f.offset, f.size);
        // Only unsigned 32-bit, unsigned 64-bit and bool message fields are set; a field of any
        // other type is left empty.
        switch (field->cpp_type()) {
        case google::protobuf::FieldDescriptor::CPPTYPE_UINT32:
            reflection->SetUInt32(&message, field, std::uint32_t(v));
            break;
        case google::protobuf::FieldDescriptor::CPPTYPE_UINT64:
            reflection->SetUInt64(&message, field, v);
            break;
        case google::protobuf::FieldDescriptor::CPPTYPE_BOOL:
            reflection->SetBool(&message, field, v != 0);
            break;
        default:
            break;
        }
    }
}

// Builds the string from a pointer and a length, so zero bytes are kept where a C-string
// constructor would stop.
std::string bytesOf(const void* p, std::size_t n)
{
    return std::string(static_cast<const char*>(p), n);
}

void protoStatistics(kivbench::Statistics& m)
{
    // The message is built from a C record filled by the same function the XDR benchmarks use, so
    // both carry the same values; the C record is freed once copied.
    kiv_vm_statistics s;
    fillStatistics(s);
    copyNumbers("kiv_vm_statistics", &s, m);
    copyNumbers("kiv_vm_stats_ip", s.u.flow_rtp.ip, *m.mutable_ip());
    for (std::size_t i = 0; i < s.u.flow_rtp.num_ssrcs; ++i) {
        const kiv_vm_stats_rtp_ssrc& e = s.u.flow_rtp.ssrcs[i];
        kivbench::StatsSsrc* x = m.add_ssrcs();
        x->set_ssrc(e.ssrc);
        x->set_direction(e.direction);
        copyNumbers("kiv_vm_stats_rtp", e.rtp, *x->mutable_rtp());
        copyNumbers("kiv_vm_stats_elementary_stream", e.es, *x->mutable_es());
    }
    kiv::freeXdrRecord(s);
}

void protoNeighbour(kivbench::Neighbour& m)
{
    kiv_nghbr n;
    fillNeighbour(n);
    copyNumbers("kiv_nghbr", &n, m);
    m.set_hw_family(n.physical_addr.hw_family);
    m.set_mac(bytesOf(n.physical_addr.u.mac6, 6));
    // Only the four address bytes of the sockaddr_in are copied, not the whole structure.
    m.set_net_addr(bytesOf(&reinterpret_cast<const sockaddr_in*>(&n.net_addr)->sin_addr, 4));
    m.set_chassis_name(reinterpret_cast<const char*>(n.chassis_name));
    m.set_local_if_name(reinterpret_cast<const char*>(n.local_if_name));
    m.set_remote_if_name(reinterpret_cast<const char*>(n.remote_if_name));
    m.set_capabilities(n.sys_cap.capabilities);
    m.set_enabled(n.sys_cap.enabled);
    m.set_full_duplex(n.phy_layer_info.full_duplex);
    m.set_speed(n.phy_layer_info.speed);
    for (std::size_t i = 0; i < n.vlan_info_tags.num_tags; ++i) {
        kivbench::VlanTag* tag = m.add_tags();
        tag->set_app_type(n.vlan_info_tags.tags[i].app_type);
        tag->set_vlan_id(n.vlan_info_tags.tags[i].vlan_id);
    }
    m.set_sysname(reinterpret_cast<const char*>(n.device_info.sysname));
    m.set_sw_rev(reinterpret_cast<const char*>(n.device_info.sw_rev));
    m.set_model_name(reinterpret_cast<const char*>(n.device_info.model_name));
    // Only the first address is copied; fillNeighbour sets exactly one.
    m.add_addresses(bytesOf(&reinterpret_cast<const sockaddr_in*>(&n.addresses.addrs[0])->sin_addr, 4));
    kiv::freeXdrRecord(n);
}

void protoCivicLocation(kivbench::CivicLocation& m)
{
    kiv_location l;
    fillCivicLocation(l);
    copyNumbers("kiv_location", &l, m);
    m.set_country_code(bytesOf(l.civic->country_code, 2));
    for (std::size_t i = 0; i < l.civic->num_catypes; ++i) {
        kivbench::Catype* c = m.add_catypes();
        c->set_catype(l.civic->catypes[i].catype);
        c->set_datatype(l.civic->catypes[i].datatype);
        c->set_strvalue(reinterpret_cast<const char*>(l.civic->catypes[i].u.strvalue));
    }
    kiv::freeXdrRecord(l);
}

void protoEvent(kivbench::EventNotification& m)
{
    kiv_event_notification e;
    fillEvent(e);
    // Only the event code and the two report numbers are carried over, the fields fillEvent sets.
    m.set_event(e.event);
    m.set_monitor_handle(e.u.vm_report->monitor_handle);
    m.set_seq_number(e.u.vm_report->seq_number);
    kiv::freeXdrRecord(e);
}

template <class M>
void protoEncodeBench(benchmark::State& state, void (*fill)(M&))
{
    M message;
    fill(message);
    const unsigned long before = kiv::bench::allocationCount();
    for (auto _ : state) {
        // Serializes to a new string each iteration, so the string's allocation is counted per
        // record.
        const std::string bytes = message.SerializeAsString();
        benchmark::DoNotOptimize(bytes.data());
    }
    countAllocations(state, before);
}

template <class M>
void protoDecodeBench(benchmark::State& state, void (*fill)(M&))
{
    M message;
    fill(message);
    const std::string bytes = message.SerializeAsString();
    // The encoded size, reported for comparison with the XDR benchmarks' bytes counter.
    state.counters["bytes"] = double(bytes.size());
    const unsigned long before = kiv::bench::allocationCount();
    for (auto _ : state) {
        // A fresh message each iteration; its destruction at the end of the iteration is included
        // in the time and in allocs/record.
        M decoded;
        decoded.ParseFromString(bytes);
        benchmark::DoNotOptimize(&decoded);
    }
    countAllocations(state, before);
}

// Two protobuf benchmarks per message, compiled only when KIV_BENCH_PROTOBUF is defined.
#define KIV_PROTO_BENCHES(Name, Message, fill)                                                 \
    void BM_ProtoEncode##Name(benchmark::State& s) { protoEncodeBench<Message>(s, fill); }     \
    void BM_ProtoDecode##Name(benchmark::State& s) { protoDecodeBench<Message>(s, fill); }     \
    BENCHMARK(BM_ProtoEncode##Name);                                                          \
    BENCHMARK(BM_ProtoDecode##Name)

KIV_PROTO_BENCHES(Statistics, kivbench::Statistics, protoStatistics);
KIV_PROTO_BENCHES(Neighbour, kivbench::Neighbour, protoNeighbour);
KIV_PROTO_BENCHES(CivicLocation, kivbench::CivicLocation, protoCivicLocation);
KIV_PROTO_BENCHES(Event, kivbench::EventNotification, protoEvent);

#endif

} // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
