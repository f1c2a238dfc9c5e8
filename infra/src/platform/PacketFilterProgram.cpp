/*
 * Builds classic BPF filter programs for packet sockets, selecting frames by EtherType or LLC/SNAP
 * header, IP packets by 5-tuple, or IP packets by protocol number. A small Assembler collects
 * instructions and forward labels, and its finish step turns each recorded jump into a relative
 * offset. The flow and protocol programs share a start that drops outgoing copies on request and
 * branches on the packet's protocol to an IPv4 or an IPv6 section. Each matching path ends in a
 * return of the byte count to keep, and every other path returns zero, which drops the packet.
 */
#include "platform/PacketFilterProgram.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>

#include <cstring>

namespace kiv {

namespace {

// Writes a program with forward labels; conditional jumps only reach 255 instructions ahead, so
// a program whose labels end up further away is refused.
class Assembler {
public:
    using Label = int;

    Label newLabel()
    {
        // An unbound label holds -1; bind later records the index of the next instruction there.
        _labels.push_back(-1);
        return static_cast<Label>(_labels.size() - 1);
    }
    // Labels may be bound after the jumps that use them, because finish resolves them only once
    // the whole program is written.
    void bind(Label label) { _labels[label] = static_cast<int>(_code.size()); }

    void op(uint16_t code, uint32_t k) { _code.push_back(BPF_STMT(code, k)); }
    void ret(uint32_t k) { op(BPF_RET | BPF_K, k); }
    // Jumps to `taken` when the test holds, else falls through.
    void jumpIf(uint16_t test, uint32_t k, Label taken) { addJump(test, k, taken, -1); }
    // Falls through when the test holds, else jumps to `other`.
    void jumpUnless(uint16_t test, uint32_t k, Label other) { addJump(test, k, -1, other); }
    void jumpAlways(Label target)
    {
        // Records the jump's own index before emitting it; BPF_JA takes its 32-bit k as the
        // distance, so unlike jt and jf it is not held to 255.
        _fixups.push_back({_code.size(), target, -1, true});
        op(BPF_JMP | BPF_JA, 0);
    }

    // A distance counts from the instruction after the jump: a jump at index 5 to a label bound at
    // 9 gets 9 - 5 - 1 = 3. A side left at -1 gets 0, which is the next instruction. An empty
    // result means the program is refused.
    std::vector<sock_filter> finish()
    {
        for (const Fixup& f : _fixups) {
            sock_filter& insn = _code[f.at];
            if (f.always) {
                insn.k = static_cast<uint32_t>(_labels[f.taken] - static_cast<int>(f.at) - 1);
                continue;
            }
            int jt = f.taken < 0 ? 0 : _labels[f.taken] - static_cast<int>(f.at) - 1;
            int jf = f.other < 0 ? 0 : _labels[f.other] - static_cast<int>(f.at) - 1;
            // A negative distance would be a backward jump, which classic BPF cannot encode, and
            // 255 is the most an 8-bit field holds.
            if (jt < 0 || jt > 255 || jf < 0 || jf > 255)
                return {};
            insn.jt = static_cast<uint8_t>(jt);
            insn.jf = static_cast<uint8_t>(jf);
        }
        // BPF_MAXINSNS is the kernel's instruction limit for one program.
        if (_code.size() > BPF_MAXINSNS)
            return {};
        return _code;
    }

private:
    struct Fixup {
        size_t at;
        Label taken;
        Label other;
        bool always;
    };

    // The jump is emitted with zero offsets, and finish patches jt and jf once the labels are
    // bound.
    void addJump(uint16_t test, uint32_t k, Label taken, Label other)
    {
        _fixups.push_back({_code.size(), taken, other, false});
        _code.push_back(BPF_JUMP(static_cast<uint16_t>(BPF_JMP | test | BPF_K), k, 0, 0));
    }

    std::vector<sock_filter> _code;
    std::vector<int> _labels;
    std::vector<Fixup> _fixups;
};

// Packs four bytes most significant first, the value a BPF_W load yields for the same bytes: 192 0
// 2 1 give 0xC0000201.
uint32_t word(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8
        | p[3];
}

// SKF_NET_OFF makes the kernel count k from the network header instead of the frame start, so link
// headers of any length work.
constexpr uint32_t net(uint32_t offset)
{
    return static_cast<uint32_t>(SKF_NET_OFF) + offset;
}

// Where an IP header keeps what a flow matches, relative to the network header. IPv4 ports
// follow the header's options: they are loaded relative to X, which holds the header length.
struct IpLayout {
    uint32_t protocol;
    uint32_t source;
    uint32_t destination;
    uint32_t addressWords;
    uint16_t portsMode;
    uint32_t ports;
};

// For IPv4, the protocol is at 9, the addresses are one word each at 12 and 16, and the ports are
// at X + 0. For IPv6, the next header is at 6, the addresses are four words each at 8 and 24, and
// the ports are at 40, straight after the fixed header.
const IpLayout ipv4Layout = {9, 12, 16, 1, BPF_IND, 0};
const IpLayout ipv6Layout = {6, 8, 24, 4, BPF_ABS, 40};

// One direction of one flow; falls through to `next` on any mismatch, accepts on a match.
void emitDirection(Assembler& a, const IpLayout& ip, const PacketFlowSelector& f, bool reverse, uint32_t keep)
{
    // Each direction has its own fall-through label, bound right after its accept, so every
    // mismatch jump stays short.
    Assembler::Label next = a.newLabel();
    // The reverse pass swaps both addresses and ports, so one selector matches packets in both
    // directions.
    const uint8_t* src = reverse ? f.remote : f.local;
    const uint8_t* dst = reverse ? f.local : f.remote;
    a.op(BPF_LD | BPF_B | BPF_ABS, net(ip.protocol));
    a.jumpUnless(BPF_JEQ, f.protocol, next);
    for (uint32_t i = 0; i < ip.addressWords; ++i) {
        a.op(BPF_LD | BPF_W | BPF_ABS, net(ip.source + 4 * i));
        a.jumpUnless(BPF_JEQ, word(src + 4 * i), next);
    }
    for (uint32_t i = 0; i < ip.addressWords; ++i) {
        a.op(BPF_LD | BPF_W | BPF_ABS, net(ip.destination + 4 * i));
        a.jumpUnless(BPF_JEQ, word(dst + 4 * i), next);
    }
    // For IPv4 portsMode is BPF_IND, so the load is at X + k and relies on the X set by
    // emitFirstFragmentCheck. A half-word load yields the port in host order, which compares
    // directly with the selector's host-order ports.
    a.op(BPF_LD | BPF_H | ip.portsMode, net(ip.ports));
    a.jumpUnless(BPF_JEQ, reverse ? f.remotePort : f.localPort, next);
    a.op(BPF_LD | BPF_H | ip.portsMode, net(ip.ports + 2));
    a.jumpUnless(BPF_JEQ, reverse ? f.localPort : f.remotePort, next);
    // A match returns keep, the number of bytes the socket keeps of this packet.
    a.ret(keep);
    a.bind(next);
}

// The start shared by the flow programs: outgoing copies dropped where asked, then to the IPv4
// section (first fragments only, X holding the header length) or the IPv6 one.
void emitIpDispatch(Assembler& a, bool dropOutgoing, Assembler::Label v4, Assembler::Label v6)
{
    Assembler::Label notV4 = a.newLabel();
    Assembler::Label notV6 = a.newLabel();
    if (dropOutgoing) {
        Assembler::Label keep = a.newLabel();
        // PACKET_OUTGOING marks the copy of a packet this host sent.
        a.op(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE));
        a.jumpUnless(BPF_JEQ, PACKET_OUTGOING, keep);
        a.ret(0);
        a.bind(keep);
    }
    // The sections may be far apart: reach them with unconditional jumps.
    a.op(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL));
    // A failed test skips only the single BPF_JA after it, so every conditional distance here
    // stays at one. SKF_AD_PROTOCOL gives the EtherType in host order.
    a.jumpUnless(BPF_JEQ, ETH_P_IP, notV4);
    a.jumpAlways(v4);
    a.bind(notV4);
    a.jumpUnless(BPF_JEQ, ETH_P_IPV6, notV6);
    a.jumpAlways(v6);
    a.bind(notV6);
    // Anything that is neither IPv4 nor IPv6 is dropped.
    a.ret(0);
}

// Drops every IPv4 fragment but the first, since later fragments carry no ports, then loads X with
// the header length.
void emitFirstFragmentCheck(Assembler& a)
{
    Assembler::Label first = a.newLabel();
    a.op(BPF_LD | BPF_H | BPF_ABS, net(6));
    // The low 13 bits of the half-word at network offset 6 hold the fragment offset. Any set bit
    // means a later fragment, which falls through to the drop.
    a.jumpUnless(BPF_JSET, 0x1FFF, first);
    a.ret(0);
    a.bind(first);
    // BPF_MSH loads 4 times the low nibble of byte 0: a header without options (0x45) gives X =
    // 20.
    a.op(BPF_LDX | BPF_B | BPF_MSH, net(0));
}

} // namespace

std::vector<sock_filter> PacketFilterProgram::dropAll()
{
    // A single return of zero, so every packet is dropped.
    return {BPF_STMT(BPF_RET | BPF_K, 0)};
}

std::vector<sock_filter> PacketFilterProgram::frames(const std::vector<uint16_t>& ethertypes,
                                                     const std::vector<PacketSnapSelector>& snaps)
{
    Assembler a;
    // Both labels lie at the end, so every EtherType and SNAP test jumps forward over the rest.
    // With enough selectors the distance passes 255, and finish refuses the program.
    Assembler::Label drop = a.newLabel();
    Assembler::Label accept = a.newLabel();
    a.op(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE));
    a.jumpIf(BPF_JEQ, PACKET_OUTGOING, drop);
    // Offset 12 is the Ethernet EtherType or 802.3 length field, loaded absolute rather than
    // network-relative. A stays loaded across the tests below, since jumps leave it unchanged.
    a.op(BPF_LD | BPF_H | BPF_ABS, 12);
    for (uint16_t type : ethertypes)
        a.jumpIf(BPF_JEQ, type, accept);
    if (!snaps.empty()) {
        // An 802.3 length field, then DSAP AA, SSAP AA, control 03 and the SNAP header.
        a.jumpIf(BPF_JGT, ETH_DATA_LEN, drop);
        // Values over ETH_DATA_LEN (1500) have already gone to drop by this point, so A holds a
        // length, and each selector compares two words.
        for (const PacketSnapSelector& s : snaps) {
            Assembler::Label next = a.newLabel();
            a.op(BPF_LD | BPF_W | BPF_ABS, 14);
            // Bytes 14 to 17 hold DSAP, SSAP, control and the first OUI byte; bytes 18 to 21 hold
            // the other two OUI bytes and the protocol id. For OUI 01 02 03 and protocol id
            // 0x0405, the words are 0xAAAA0301 and 0x02030405.
            a.jumpUnless(BPF_JEQ, 0xAAAA0300u | s.oui[0], next);
            a.op(BPF_LD | BPF_W | BPF_ABS, 18);
            a.jumpIf(BPF_JEQ,
                     static_cast<uint32_t>(s.oui[1]) << 24 | static_cast<uint32_t>(s.oui[2]) << 16 | s.protocolId,
                     accept);
            a.bind(next);
        }
    }
    // Outgoing frames and every unselected frame end here.
    a.bind(drop);
    a.ret(0);
    a.bind(accept);
    // An accepted frame is kept up to wholeFrame bytes.
    a.ret(wholeFrame);
    return a.finish();
}

std::vector<sock_filter> PacketFilterProgram::flows(const std::vector<PacketFlowSelector>& selectors,
                                                    bool dropOutgoing, uint32_t keep)
{
    Assembler a;
    // The sections are bound after the dispatch, which reaches them through unconditional jumps.
    Assembler::Label v4 = a.newLabel();
    Assembler::Label v6 = a.newLabel();
    emitIpDispatch(a, dropOutgoing, v4, v6);

    a.bind(v4);
    emitFirstFragmentCheck(a);
    // IPv6 selectors are skipped here and IPv4 ones in the next section. Each selector adds two
    // directions of fixed length.
    for (const PacketFlowSelector& f : selectors) {
        if (f.ipv6)
            continue;
        emitDirection(a, ipv4Layout, f, false, keep);
        emitDirection(a, ipv4Layout, f, true, keep);
    }
    // An IPv4 packet that matched no selector is dropped.
    a.ret(0);

    a.bind(v6);
    for (const PacketFlowSelector& f : selectors) {
        if (!f.ipv6)
            continue;
        emitDirection(a, ipv6Layout, f, false, keep);
        emitDirection(a, ipv6Layout, f, true, keep);
    }
    a.ret(0);
    return a.finish();
}

std::vector<sock_filter> PacketFilterProgram::protocols(const std::vector<uint8_t>& protocols, bool dropOutgoing,
                                                        uint32_t keep)
{
    Assembler a;
    Assembler::Label v4 = a.newLabel();
    Assembler::Label v6 = a.newLabel();
    Assembler::Label accept = a.newLabel();
    emitIpDispatch(a, dropOutgoing, v4, v6);
    // Both layouts get the same steps, except that only IPv4 gets the fragment check first.
    for (const IpLayout* ip : {&ipv4Layout, &ipv6Layout}) {
        a.bind(ip == &ipv4Layout ? v4 : v6);
        if (ip == &ipv4Layout)
            emitFirstFragmentCheck(a);
        a.op(BPF_LD | BPF_B | BPF_ABS, net(ip->protocol));
        // Every accept jump targets the one label at the end, so a long protocol list can push the
        // IPv4 section's jumps past 255, and finish refuses the program.
        for (uint8_t p : protocols)
            a.jumpIf(BPF_JEQ, p, accept);
        // A protocol that is not listed is dropped.
        a.ret(0);
    }
    a.bind(accept);
    a.ret(keep);
    return a.finish();
}

} // namespace kiv
