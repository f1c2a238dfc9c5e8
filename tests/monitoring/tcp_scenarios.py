#!/usr/bin/python3
# Writes the scripted TCP captures the flow engine is checked with: one classic pcap per
# scenario, seen at the local endpoint 10.0.0.1:40000 talking to 10.0.0.2:80.
#   tcp_scenarios.py <directory> [scenario...]
#   tcp_scenarios.py --fuzz-seeds <directory>   the same captures as the engine fuzz target's input
import os
import sys

from scapy.all import IP, TCP, Ether, Raw, wrpcap

LOCAL = ("10.0.0.1", 40000)
REMOTE = ("10.0.0.2", 80)
MSS = 1000
RTT = 0.020
T0 = 1_700_000_000.0


class Flow:
    """Packets of one connection, stamped with times of the script's choosing."""

    def __init__(self, local_isn=1000, remote_isn=500000):
        self.packets = []
        self.lseq = local_isn
        self.rseq = remote_isn
        self.lack = 0
        self.rack = 0

    def _pkt(self, t, outgoing, flags, seq, ack, length, tos=0, ttl=64):
        src, dst = (LOCAL, REMOTE) if outgoing else (REMOTE, LOCAL)
        p = (Ether(src="02:00:00:00:00:01" if outgoing else "02:00:00:00:00:02",
                   dst="02:00:00:00:00:02" if outgoing else "02:00:00:00:00:01")
             / IP(src=src[0], dst=dst[0], tos=tos, ttl=ttl)
             / TCP(sport=src[1], dport=dst[1], flags=flags, seq=seq & 0xFFFFFFFF, ack=ack & 0xFFFFFFFF,
                   window=65535))
        if length:
            p = p / Raw(b"x" * length)
        p.time = T0 + t
        self.packets.append(p)
        return p

    def out(self, t, length=0, flags="A", seq=None):
        s = self.lseq if seq is None else seq
        self._pkt(t, True, flags, s, self.rseq, length)
        end = s + length + (1 if ("S" in flags or "F" in flags) else 0)
        if seq is None:
            self.lseq = end
        return s, end

    def inc(self, t, length=0, flags="A", seq=None, ack=None, ttl=60, tos=0x28):
        s = self.rseq if seq is None else seq
        self._pkt(t, False, flags, s, self.lseq if ack is None else ack, length, tos=tos, ttl=ttl)
        end = s + length + (1 if ("S" in flags or "F" in flags) else 0)
        if seq is None:
            self.rseq = end
        return s, end

    def handshake(self, t):
        self.out(t, flags="S")
        self.inc(t + RTT, flags="SA")
        self.out(t + RTT + 0.0001)
        return t + RTT + 0.001

    def close(self, t):
        self.out(t, flags="FA")
        self.inc(t + RTT, flags="FA")
        self.out(t + RTT + 0.0001)

    def write(self, path):
        self.packets.sort(key=lambda p: p.time)
        wrpcap(path, self.packets)


def handshake():
    f = Flow()
    t = f.handshake(0)
    f.out(t, 200, "PA")
    f.inc(t + RTT, 1000, "PA")
    f.inc(t + RTT + 0.001, 1000, "PA")
    f.out(t + RTT + 0.002)
    f.close(t + 0.1)
    return f


def delayed_acks():
    # The receiver acknowledges every second segment; each acknowledgement 20 ms after the
    # newer of the two.
    f = Flow()
    t = f.handshake(0)
    ends = []
    for i in range(20):
        ends.append((t + i * 0.001, f.out(t + i * 0.001, MSS)[1]))
    for i in range(1, 20, 2):
        f.inc(ends[i][0] + RTT, ack=ends[i][1])
    f.close(t + 0.2)
    return f


def cumulative_acks():
    # Three segments, one acknowledgement for all three, five times over.
    f = Flow()
    t = f.handshake(0)
    for _ in range(5):
        for i in range(3):
            sent = f.out(t + i * 0.001, MSS)
        f.inc(t + 0.002 + RTT, ack=sent[1])
        t += 0.05
    f.close(t)
    return f


def retransmission():
    # A segment the peer never got comes again after three duplicate acknowledgements (fast
    # retransmission), a later one after a timeout; neither gives an RTT sample.
    f = Flow()
    t = f.handshake(0)
    segs = [f.out(t + i * 0.001, MSS) for i in range(5)]
    f.inc(t + RTT, ack=segs[0][1])
    for i in range(2, 5):
        f.inc(t + i * 0.001 + RTT, ack=segs[1][0])
    f.out(t + 0.025, MSS, seq=segs[1][0])
    f.inc(t + 0.025 + RTT, ack=segs[4][1])
    t += 0.1
    for i in range(4):
        f.out(t + i * 0.001, MSS)
        f.inc(t + i * 0.001 + RTT, ack=f.lseq)
    t += 0.1
    lost = f.out(t, MSS)
    f.out(t + 0.2, MSS, seq=lost[0])
    f.inc(t + 0.2 + RTT, ack=lost[1])
    t += 0.3
    for i in range(4):
        f.out(t + i * 0.001, MSS)
        f.inc(t + i * 0.001 + RTT, ack=f.lseq)
    f.close(t + 0.1)
    return f


def reorder():
    # The peer's segments 4 and 5 (and later 11 and 12) arrive swapped.
    f = Flow()
    t = f.handshake(0)
    f.out(t, 100, "PA")
    t += RTT
    segs = []
    for i in range(16):
        segs.append(f.rseq)
        f.rseq += MSS
    order = list(range(16))
    order[4], order[5] = order[5], order[4]
    order[11], order[12] = order[12], order[11]
    for n, i in enumerate(order):
        f.inc(t + n * 0.0005, MSS, "PA", seq=segs[i])
    f.out(t + 0.01)
    f.close(t + 0.05)
    return f


def loss():
    # The peer's segment 3 is lost before the capture: three duplicate acknowledgements bring
    # it again; at our side a segment is lost too and sent again after a timeout.
    f = Flow()
    t = f.handshake(0)
    f.out(t, 100, "PA")
    t += RTT
    segs = []
    for i in range(10):
        segs.append(f.rseq)
        f.rseq += MSS
    for i in range(10):
        if i == 3:
            continue
        f.inc(t + i * 0.001, MSS, "PA", seq=segs[i])
    # duplicate acknowledgements of the gap, then the repair
    for i in range(4, 7):
        f._pkt(t + i * 0.001 + 0.0002, True, "A", f.lseq, segs[3], 0)
    f.inc(t + 0.012, MSS, "PA", seq=segs[3])
    f._pkt(t + 0.0125, True, "A", f.lseq, f.rseq, 0)
    t += 0.05
    lost = f.out(t, MSS)
    f.out(t + 0.001, MSS)
    f.inc(t + RTT, ack=lost[0])
    f.inc(t + 0.001 + RTT, ack=lost[0])
    f.out(t + 0.2, MSS, seq=lost[0])
    f.inc(t + 0.2 + RTT, ack=f.lseq)
    t += 0.3
    for i in range(5):
        f.out(t + i * 0.001, MSS)
        f.inc(t + i * 0.001 + RTT, ack=f.lseq)
    f.close(t + 0.1)
    return f


def seqwrap():
    # Both sides' sequence numbers pass 2^32 during the transfer.
    f = Flow(local_isn=0xFFFFFFFF - 2500, remote_isn=0xFFFFFFFF - 1500)
    t = f.handshake(0)
    # Our acknowledgements carry only the peer's data sent before them.
    ends = [f.out(t + i * 0.001, MSS)[1] for i in range(6)]
    for i in range(6):
        f.inc(t + i * 0.001 + RTT, MSS, "PA", ack=ends[i])
    f.out(t + 0.045)
    resent = (f.lseq - 2 * MSS) & 0xFFFFFFFF
    f.out(t + 0.05, MSS)
    f.out(t + 0.051, MSS, seq=resent)
    f.inc(t + 0.05 + RTT, ack=f.lseq)
    f.close(t + 0.1)
    return f


SCENARIOS = {
    "handshake": handshake,
    "delayed_acks": delayed_acks,
    "cumulative_acks": cumulative_acks,
    "retransmission": retransmission,
    "reorder": reorder,
    "loss": loss,
    "seqwrap": seqwrap,
}


def fuzz_seeds(directory):
    # Per packet: length (16 bits), microseconds since the previous one (32 bits), the IP bytes
    # up to the end of the TCP header (the lengths the headers give stay as they were).
    import struct
    os.makedirs(directory, exist_ok=True)
    for name, make in SCENARIOS.items():
        flow = make()
        flow.packets.sort(key=lambda p: p.time)
        out = b""
        last = flow.packets[0].time
        for p in flow.packets:
            ip = bytes(p[IP])
            ip = ip[: (ip[0] & 15) * 4 + (ip[(ip[0] & 15) * 4 + 12] >> 4) * 4]
            out += struct.pack(">HI", len(ip), int(round((p.time - last) * 1e6))) + ip
            last = p.time
        with open(os.path.join(directory, name), "wb") as f:
            f.write(out)


def main():
    if sys.argv[1] == "--fuzz-seeds":
        fuzz_seeds(sys.argv[2])
        return
    directory = sys.argv[1]
    names = sys.argv[2:] or list(SCENARIOS)
    os.makedirs(directory, exist_ok=True)
    for name in names:
        SCENARIOS[name]().write(os.path.join(directory, name + ".pcap"))


if __name__ == "__main__":
    main()
