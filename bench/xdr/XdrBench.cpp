// Encode and decode cost per record of three typical records, and the heap
// allocations each takes (counted by wrapping the C allocator in this program).
#include "xdr/CppXdrDtor.h"
#include "xdr/CppXdrReader.h"
#include "xdr/CppXdrWriter.h"
#include "xdr/VmStatistics.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<unsigned long> allocations{0};
}

// Every allocation of the process, the library's included, goes through these.
extern "C" void* malloc(size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
extern "C" void free(void* p)
{
    __libc_free(p);
}

namespace {

unsigned char* text(const char* s)
{
    return reinterpret_cast<unsigned char*>(strdup(s));
}

void fillStatistics(kiv_vm_statistics& s)
{
    kiv::vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_RTP, &s);
    s.flow = 0x0200000000000007ull;
    s.interval_start = 1700000000000ull;
    s.interval_end = 1700000005000ull;
    s.u.flow_rtp.ip->mask = 0x3FFF;
    s.u.flow_rtp.ip->octets_in = 123456;
    kiv::vm_statistics_resize_rtp_ssrcs(&s.u.flow_rtp, 2);
    for (std::size_t i = 0; i < 2; ++i) {
        kiv_vm_stats_rtp_ssrc& e = s.u.flow_rtp.ssrcs[i];
        e.ssrc = 0x1000 + std::uint32_t(i);
        e.direction = i ? KIV_FLOW_DIRECTION_OUTBOUND : KIV_FLOW_DIRECTION_INBOUND;
        e.rtp->mask = 0x1FFFFFFF;
        e.rtp->pkt_count = 5000;
        e.rtp->jitter_us = 300;
        e.es->mask = 0x3FFF;
        e.es->frame_count = 150;
    }
}

void fillNeighbour(kiv_nghbr& n)
{
    std::memset(&n, 0, sizeof n);
    n.change_mask = 3;
    n.netif_id = 4;
    n.proto_id = 2;
    n.physical_addr.hw_family = 1;
    std::memcpy(n.physical_addr.u.mac6, "\x00\x11\x22\x33\x44\x55", 6);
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
    n.vlan_info_tags.tags = static_cast<kiv_vlan_info_tag*>(calloc(2, sizeof(kiv_vlan_info_tag)));
    n.vlan_info_tags.tags[0] = {1, 100, nullptr};
    n.vlan_info_tags.tags[1] = {2, 200, nullptr};
    n.device_info.sysname = text("switch-3");
    n.device_info.sw_rev = text("15.2(7)E");
    n.device_info.model_name = text("WS-C3850");
    n.cos = 5;
    n.addresses.num_addrs = 1;
    n.addresses.addrs = static_cast<kiv_netaddr_t*>(calloc(1, sizeof(kiv_netaddr_t)));
    n.addresses.addrs[0] = n.net_addr;
}

void fillCivicLocation(kiv_location& l)
{
    std::memset(&l, 0, sizeof l);
    l.change_mask = 1;
    l.timestamp = 1700000000;
    l.netif_id = 4;
    l.proto_id = 2;
    l.civic = static_cast<kiv_loc_civic*>(calloc(1, sizeof(kiv_loc_civic)));
    l.civic->country_code[0] = 'D';
    l.civic->country_code[1] = 'E';
    const char* values[] = {"Bayern", "Muenchen", "Marienplatz", "8", "3. OG"};
    const std::uint8_t types[] = {1, 3, 34, 19, 27};
    l.civic->num_catypes = 5;
    l.civic->catypes = static_cast<kiv_loc_catype*>(calloc(5, sizeof(kiv_loc_catype)));
    for (int i = 0; i < 5; ++i) {
        l.civic->catypes[i].catype = types[i];
        l.civic->catypes[i].datatype = KIV_DATA_TYPE_STRING;
        l.civic->catypes[i].u.strvalue = text(values[i]);
    }
}

template <class T>
void encodeBench(benchmark::State& state, void (*fill)(T&))
{
    T record;
    fill(record);
    unsigned long before = allocations.load();
    for (auto _ : state) {
        kiv::CppXdrWriter writer;
        writer.handle(nullptr, record);
        benchmark::DoNotOptimize(writer.getOutput().constData());
    }
    state.counters["allocs/record"] =
        benchmark::Counter(double(allocations.load() - before), benchmark::Counter::kAvgIterations);
    kiv::freeXdrRecord(record);
}

template <class T>
void decodeBench(benchmark::State& state, void (*fill)(T&))
{
    T record;
    fill(record);
    kiv::CppXdrWriter writer;
    writer.handle(nullptr, record);
    const QByteArray bytes = writer.getOutput();
    kiv::freeXdrRecord(record);
    state.counters["bytes"] = bytes.size();
    unsigned long before = allocations.load();
    for (auto _ : state) {
        T decoded;
        std::memset(static_cast<void*>(&decoded), 0, sizeof decoded);
        kiv::CppXdrReader reader(bytes, false);
        reader.handle(nullptr, decoded);
        benchmark::DoNotOptimize(&decoded);
        kiv::CppXdrDtor dtor;
        dtor.handle(nullptr, decoded);
    }
    state.counters["allocs/record"] =
        benchmark::Counter(double(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_EncodeStatistics(benchmark::State& s) { encodeBench<kiv_vm_statistics>(s, fillStatistics); }
void BM_DecodeStatistics(benchmark::State& s) { decodeBench<kiv_vm_statistics>(s, fillStatistics); }
void BM_EncodeNeighbour(benchmark::State& s) { encodeBench<kiv_nghbr>(s, fillNeighbour); }
void BM_DecodeNeighbour(benchmark::State& s) { decodeBench<kiv_nghbr>(s, fillNeighbour); }
void BM_EncodeCivicLocation(benchmark::State& s) { encodeBench<kiv_location>(s, fillCivicLocation); }
void BM_DecodeCivicLocation(benchmark::State& s) { decodeBench<kiv_location>(s, fillCivicLocation); }

} // namespace

BENCHMARK(BM_EncodeStatistics);
BENCHMARK(BM_DecodeStatistics);
BENCHMARK(BM_EncodeNeighbour);
BENCHMARK(BM_DecodeNeighbour);
BENCHMARK(BM_EncodeCivicLocation);
BENCHMARK(BM_DecodeCivicLocation);

BENCHMARK_MAIN();
