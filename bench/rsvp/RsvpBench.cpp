// The refresh tick of the endpoint stack over 1000 metadata senders, against bare sendto calls
// of the same Path bytes.
//
// Building a Path (172 bytes, and 980 with an 800-byte metadata object) and the header check +
// object walk of the same bytes, each set against its anchor measured in the same run: copying
// the message's bytes into a fresh buffer and computing their checksum, the least any sender or
// receiver of such a message does. Heap allocations are counted per message.
#include "AllocationCounter.h"
#include "RsvpTestSupport.h"
#include "rsvp/RsvpLog.h"
#include "rsvp/RsvpMessage.h"
#include "rsvp/RsvpSenderReceiver.h"
#include "rsvp/RsvpStack.h"

#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <utility>
#include <vector>

namespace {

using namespace kiv;

// Thread CPU time: the build hosts are shared, and the wall clock counts the time others ran.
double cpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

sockaddr_storage v4(const char* text, uint16_t port)
{
    sockaddr_storage a{};
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, text, &in.sin_addr);
    return a;
}

rsvp_session flowSession(int metadataBytes)
{
    rsvp_session s{};
    s.id.sid_ctype = 1;
    s.id.sid_protocol = 17;
    s.id.sid_dest_addr = v4("192.0.2.10", 5004);
    s.id.sid_src_addr = v4("192.0.2.1", 6000);
    const std::vector<uint8_t> payload(size_t(metadataBytes), 0x5a);
    rsvp_build_data_object(RSVP_METADATA, payload.data(), payload.size(), s.metadata);
    return s;
}

std::vector<uint8_t> builtPath(const rsvp_session& s)
{
    rsvptest::RecordingSenderReceiver layer;
    create_send_free_rsvp(s, s.id.sid_src_addr, s.id.sid_dest_addr, RSVP_MSG_PATH, true);
    return layer.sent.at(0).bytes;
}

void copyAndChecksum(const std::vector<uint8_t>& bytes)
{
    auto* copy = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(copy, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(rsvp_checksum(copy, bytes.size()));
    benchmark::ClobberMemory();
    std::free(copy);
}

// ns per call of each body: blocks of the two taken in turn, the fastest block of each kept, so
// that a block another process interrupted counts for neither.
template <class Body>
std::pair<double, double> fastestBlocks(const std::vector<uint8_t>& message, Body body)
{
    constexpr int blocks = 300;
    constexpr int calls = 1000;
    double anchor = 1e300, measured = 1e300;
    for (int b = 0; b < blocks; ++b) {
        double start = cpuNs();
        for (int i = 0; i < calls; ++i)
            copyAndChecksum(message);
        anchor = std::min(anchor, (cpuNs() - start) / calls);
        start = cpuNs();
        for (int i = 0; i < calls; ++i)
            body();
        measured = std::min(measured, (cpuNs() - start) / calls);
    }
    return {measured, anchor};
}

template <class Body>
void measure(benchmark::State& state, const std::vector<uint8_t>& message, Body body)
{
    const auto [ns, anchor] = fastestBlocks(message, body);
    const unsigned long before = kiv::bench::allocationCount();
    for (auto _ : state)
        body();
    state.counters["bytes"] = double(message.size());
    state.counters["ns/msg"] = ns;
    state.counters["anchor_ns"] = anchor;
    state.counters["x_anchor"] = ns / anchor;
    state.counters["allocs"] = benchmark::Counter(double(kiv::bench::allocationCount() - before), benchmark::Counter::kAvgIterations);
}

void BM_BuildPath(benchmark::State& state)
{
    rsvp_ep_api_set_log_level(0);
    const rsvp_session s = flowSession(int(state.range(0)));
    const std::vector<uint8_t> message = builtPath(s);
    rsvptest::RecordingSenderReceiver layer;
    layer.record = false;
    measure(state, message, [&] {
        benchmark::DoNotOptimize(create_send_free_rsvp(s, s.id.sid_src_addr, s.id.sid_dest_addr, RSVP_MSG_PATH, true));
    });
}

int parsed = 0;

// What the Path handler starts with: the walk with the Path table.
void parsePath(const uint8_t* message, const sockaddr_storage&, uint8_t)
{
    rsvp_path_objects objects;
    rsvp_obj_expect table[9];
    rsvp_path_table(objects, table);
    uint16_t code = 0;
    parsed += rsvp_sig_obj_parse("Path", table, message, &code) == RSVP_PARSE_OK && objects.metadata != nullptr;
}

void BM_CheckAndParsePath(benchmark::State& state)
{
    rsvp_ep_api_set_log_level(0);
    const std::vector<uint8_t> message = builtPath(flowSession(int(state.range(0))));
    rsvp_set_receive_handler(RSVP_MSG_PATH, parsePath);
    const sockaddr_storage sender = v4("192.0.2.1", 0);
    parsed = 0;
    measure(state, message, [&] {
        benchmark::DoNotOptimize(handle_rsvp_packet(message.data(), int(message.size()), sender, 255));
    });
    if (state.range(0) > 0 && parsed < int(state.iterations()))
        state.SkipWithError("the Path did not parse");
    rsvp_set_receive_handler(RSVP_MSG_PATH, nullptr);
}

// A refresh tick over 1000 own-sender metadata sessions, in the UDP testing mode on loopback,
// per session; beside it, in the same run, a bare sendto of the same Path bytes from a plain
// UDP socket to the same place.
void BM_RefreshTickPerSession(benchmark::State& state)
{
    constexpr int sessions = 1000;
    rsvp_ep_api_set_log_level(0);
    rsvp_ep_api_set_max_sessions(0);
    // The Path of one of the sessions, as the stack builds it; built first, since the recording
    // layer takes the stack's socket layer away when it goes.
    const std::vector<uint8_t> payload(64, 0x5a);
    rsvp_session one = flowSession(0);
    one.id.sid_src_addr = v4("127.0.0.1", 10000);
    one.id.sid_dest_addr = v4("127.0.0.1", 5004);
    rsvp_build_data_object(RSVP_METADATA, payload.data(), payload.size(), one.metadata);
    const std::vector<uint8_t> path = builtPath(one);
    if (!rsvp_ep_api_start(true)) {
        state.SkipWithError("the UDP testing mode could not open its receive socket (port 1699 taken?)");
        return;
    }
    for (int i = 0; i < sessions; ++i) {
        rsvp_fmd_info info{};
        info.src_addr = v4("127.0.0.1", uint16_t(10000 + i));
        info.dest_addr = v4("127.0.0.1", 5004);
        info.protocol = 17;
        info.data = const_cast<uint8_t*>(payload.data());
        info.data_len = uint16_t(payload.size());
        rsvp_session_handle h = RSVP_NO_SESSION;
        if (rsvp_ep_api_fmd_initiate_session(&info, &h) != 0) {
            state.SkipWithError("a metadata session could not be made");
            rsvp_ep_api_stop();
            return;
        }
    }
    const int bare = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(RSVP_UDP_SEND_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto sendBare = [&] {
        benchmark::DoNotOptimize(::sendto(bare, path.data(), path.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to));
    };
    // The tick after the sessions' first Paths only clears their flags.
    rsvp_ep_api_process_event(RSVP_EVENT_TIMER, -1);

    constexpr int blocks = 60;
    double tick = 1e300, anchor = 1e300;
    for (int b = 0; b < blocks; ++b) {
        double start = cpuNs();
        for (int i = 0; i < sessions; ++i)
            sendBare();
        anchor = std::min(anchor, (cpuNs() - start) / sessions);
        start = cpuNs();
        rsvp_ep_api_process_event(RSVP_EVENT_TIMER, -1);
        tick = std::min(tick, (cpuNs() - start) / sessions);
    }
    const unsigned long before = kiv::bench::allocationCount();
    for (auto _ : state)
        rsvp_ep_api_process_event(RSVP_EVENT_TIMER, -1);
    state.counters["bytes"] = double(path.size());
    state.counters["ns/session"] = tick;
    state.counters["sendto_ns"] = anchor;
    state.counters["x_sendto"] = tick / anchor;
    state.counters["allocs/session"] =
        benchmark::Counter(double(kiv::bench::allocationCount() - before) / sessions, benchmark::Counter::kAvgIterations);
    ::close(bare);
    rsvp_ep_api_stop();
}

BENCHMARK(BM_BuildPath)->Arg(0)->Arg(800);
BENCHMARK(BM_RefreshTickPerSession)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckAndParsePath)->Arg(0)->Arg(800);

} // namespace

BENCHMARK_MAIN();
