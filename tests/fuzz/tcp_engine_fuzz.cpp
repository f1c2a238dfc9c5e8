// The TCP flow engine over a run of captured packets of the flow 10.0.0.1:40000, in both
// directions. Each packet: its length (16 bits), the time since the previous one in microseconds
// (32 bits), its bytes. Each packet lies in a buffer of its own size, so a read past its end is
// seen; every 32 packets the interval is collected and reset.
#include "FuzzSupport.h"

#include "monitoring/TcpEngine.h"

#include "xdr/VmStatistics.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace {

void collect(kiv::TcpEngine& engine)
{
    kiv_vm_statistics record;
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    kivfuzz::check(engine.getStats(record) == 0, "no statistics");
    const kiv_vm_stats_tcp& tcp = *record.u.flow_tcp.tcp;
    kivfuzz::check(tcp.rtt_count == 0 || tcp.rtt_min_ms <= tcp.rtt_max_ms, "minimum RTT above the maximum");
    kivfuzz::check(tcp.data_segs_in <= tcp.segs_in && tcp.data_segs_out <= tcp.segs_out,
                   "more data segments than segments");
    kiv::vm_statistics_release(&record);
    engine.reset();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivfuzz::quietLogs();
    sockaddr_storage local{};
    auto& in = reinterpret_cast<sockaddr_in&>(local);
    in.sin_family = AF_INET;
    in.sin_port = htons(40000);
    in.sin_addr.s_addr = htonl(0x0A000001);
    kiv::TcpEngine engine(local);
    kivfuzz::Input input(data, size);
    std::uint64_t now = 1'700'000'000'000'000ull;
    std::uint64_t count = 0;
    while (!input.atEnd()) {
        const std::size_t length = std::min<std::size_t>(input.u16(), input.left() >= 4 ? input.left() - 4 : 0);
        now += input.u32();
        std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[length ? length : 1]);
        for (std::size_t i = 0; i < length; ++i)
            bytes[i] = input.u8();
        packet_t header;
        header.words[0] = std::uint32_t(now / 1'000'000);
        header.words[1] = std::uint32_t(now % 1'000'000);
        header.setLength(std::uint16_t(length));
        engine.processPacket(header, length ? bytes.get() : nullptr);
        kivfuzz::check(engine.state().sendQueue().size() <= kiv::TcpState::maxQueuedSegments, "queue past its bound");
        if (++count % 32 == 0)
            collect(engine);
    }
    collect(engine);
    return 0;
}
