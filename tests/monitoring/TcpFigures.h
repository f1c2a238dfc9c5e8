/*
 * Gives the flow tests two views of one TCP capture in a common Figures shape: fromEngine reads
 * the engine's IP and TCP statistics, and fromTshark runs tshark over the capture and parses one
 * comma-separated line of fields per packet. socketAddress builds the local IPv4 address the
 * engine is constructed with; closeCount and describe compare and print the two views. fromTshark
 * applies Karn's rule itself: it keeps the sequence ranges of outgoing segments that tshark flags,
 * and leaves out any ack_rtt whose acknowledgement is the first to cover the end of one of them.
 */
#pragma once

// The figures of one TCP flow's capture that the flow engine and tshark both give: packets,
// octets and data per direction, segments tshark flags as sent again or out of order per
// direction, and the mean RTT of the local side's data.
#include "RunTool.h"

#include "kiv.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tcpfig {

// Counts for one direction; dataSegments and dataOctets cover only segments with a TCP payload.
struct Side {
    uint64_t packets = 0, octets = 0, dataSegments = 0, dataOctets = 0;
    uint64_t repeated = 0; // retransmitted (local) or out of order / repeated (remote)
};
struct Figures {
    Side out, in;
    double meanRtt = 0;    // ms; Karn's rule: no sample from an ack covering data sent twice
    double meanRttAll = 0; // ms; every ack_rtt tshark gives (tshark only)
    uint64_t rttCount = 0;
};

inline sockaddr_storage socketAddress(const char* address, uint16_t port)
{
    sockaddr_storage s{};
    auto& in = reinterpret_cast<sockaddr_in&>(s);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, address, &in.sin_addr);
    return s;
}

inline Figures fromEngine(const kiv_vm_stats_ip& ip, const kiv_vm_stats_tcp& tcp)
{
    Figures f;
    // The braces fill Side in field order: packets, octets, data segments, data octets, repeated.
    f.out = {ip.pkt_count_out, ip.octets_out, tcp.data_segs_out, tcp.data_octets_out, tcp.segs_retrans};
    // For the incoming side, repeated comes from the receiver's lost-event count.
    f.in = {ip.pkt_count_in, ip.octets_in, tcp.data_segs_in, tcp.data_octets_in, tcp.rcvr_lost_event_count};
    f.rttCount = tcp.rtt_count;
    // A flow with no sample has a mean of 0 rather than a division by zero.
    f.meanRtt = tcp.rtt_count ? double(tcp.rtt_sum) / double(tcp.rtt_count) : 0;
    return f;
}

// tshark's figures of the flow of the local socket address in the capture; empty error on
// success.
inline std::string fromTshark(const QString& path, const QString& localAddress, uint16_t localPort, Figures& f)
{
    const QString filter = QStringLiteral("tcp && ip.addr==%1 && tcp.port==%2").arg(localAddress).arg(localPort);
    QString out, err;
    const int rc = kivtest::runTool(
        QStringLiteral("tshark"),
        {"-n", "-r", path, "-o", "tcp.relative_sequence_numbers:FALSE", "-o", "tcp.analyze_sequence_numbers:TRUE",
         "-Y", filter, "-T", "fields", "-E", "separator=,", "-e", "ip.src", "-e", "tcp.srcport", "-e", "ip.len", "-e",
         "tcp.len", "-e", "tcp.seq", "-e", "tcp.nxtseq", "-e", "tcp.ack", "-e", "tcp.analysis.retransmission", "-e",
         "tcp.analysis.fast_retransmission", "-e", "tcp.analysis.spurious_retransmission", "-e",
         "tcp.analysis.out_of_order", "-e", "tcp.analysis.ack_rtt"},
        &out, &err, 600000);
    if (rc != 0)
        return "tshark failed: " + err.toStdString();
    struct Range {
        uint32_t seq, next;
    };
    std::vector<Range> resent;
    bool haveAck = false;
    uint32_t highestAck = 0;
    double karnSum = 0, allSum = 0;
    uint64_t karnCount = 0, allCount = 0;
    // Wrap-aware comparison: a is after b when their 32-bit difference is positive as a signed
    // value.
    const auto seqAfter = [](uint32_t a, uint32_t b) { return int32_t(a - b) > 0; };
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        const QStringList c = line.split(',');
        // Lines with fewer than 12 fields cannot be read and are skipped.
        if (c.size() < 12)
            continue;
        // A packet is outgoing only when both its source address and its source port are the local
        // ones.
        const bool outgoing = c[0] == localAddress && c[1].toUInt() == localPort;
        Side& s = outgoing ? f.out : f.in;
        s.packets += 1;
        // ip.len is the IP total length, headers included.
        s.octets += c[2].toULongLong();
        const uint64_t len = c[3].toULongLong();
        if (len > 0) {
            s.dataSegments += 1;
            s.dataOctets += len;
        }
        // A packet with any of the four analysis flags counts as repeated.
        const bool flagged = !c[7].isEmpty() || !c[8].isEmpty() || !c[9].isEmpty() || !c[10].isEmpty();
        if (flagged)
            s.repeated += 1;
        if (outgoing && flagged)
            resent.push_back({c[4].toUInt(), c[5].isEmpty() ? c[4].toUInt() : c[5].toUInt()});
        if (!outgoing && !c[11].isEmpty()) {
            // tshark gives the RTT in seconds.
            const double rtt = c[11].toDouble() * 1000.0;
            const uint32_t ack = c[6].toUInt();
            allSum += rtt;
            ++allCount;
            const bool coversResent = std::any_of(resent.begin(), resent.end(), [&](const Range& r) {
                // The ack is the first to cover a resent range when the range's end lies past the
                // previous highest ack and not past this one: with {101, 201}, a highest ack of
                // 101 and an ack of 201, the sample is left out.
                return (!haveAck || seqAfter(r.next, highestAck)) && !seqAfter(r.next, ack);
            });
            if (!coversResent) {
                karnSum += rtt;
                ++karnCount;
            }
        }
        // The highest acknowledgement is updated only after the RTT check, so that check compares
        // against the previous one.
        if (!outgoing && !c[6].isEmpty()) {
            const uint32_t ack = c[6].toUInt();
            if (!haveAck || seqAfter(ack, highestAck)) {
                haveAck = true;
                highestAck = ack;
            }
        }
    }
    f.rttCount = karnCount;
    f.meanRtt = karnCount ? karnSum / double(karnCount) : 0;
    f.meanRttAll = allCount ? allSum / double(allCount) : 0;
    // An empty string means success.
    return {};
}

// Within 5% of tshark's count, or 2, whichever is larger.
inline bool closeCount(uint64_t ours, uint64_t theirs)
{
    // With tshark at 100 the tolerance is 5; with 10 it is 2.
    const double d = std::fabs(double(ours) - double(theirs));
    return d <= std::max(2.0, 0.05 * double(theirs));
}

inline std::string describe(const Figures& f)
{
    // snprintf truncates a description longer than the buffer rather than overrunning it.
    char text[400];
    std::snprintf(text, sizeof text,
                  "out %llu pkts %llu oct %llu data segs %llu data oct %llu resent | in %llu pkts %llu oct %llu "
                  "data segs %llu data oct %llu ooo/repeated | rtt mean %.3f ms (%llu)",
                  (unsigned long long)f.out.packets, (unsigned long long)f.out.octets,
                  (unsigned long long)f.out.dataSegments, (unsigned long long)f.out.dataOctets,
                  (unsigned long long)f.out.repeated, (unsigned long long)f.in.packets,
                  (unsigned long long)f.in.octets, (unsigned long long)f.in.dataSegments,
                  (unsigned long long)f.in.dataOctets, (unsigned long long)f.in.repeated, f.meanRtt,
                  (unsigned long long)f.rttCount);
    return text;
}

} // namespace tcpfig
