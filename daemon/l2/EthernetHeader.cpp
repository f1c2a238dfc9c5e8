/*
 * Reads, writes or sizes an 802.3 frame header in one PacketStream pass, and prints it for traces.
 */
#include "l2/EthernetHeader.h"

namespace kiv {

void EthernetHeader::handle(PacketStream& stream)
{
    stream.handleUInt48(destination);
    stream.handleUInt48(source);
    // While sizing, the length checks are skipped, so a size comes out whatever lengthOrType
    // holds.
    const bool sizing = stream.getType() == PacketStream::Sizer;
    if (stream.getType() == PacketStream::Decoder) {
        uint16_t word = 0;
        stream.handleUInt16(word);
        // Only the 0x8100 TPID marks a tag; after it comes the tag, then the real length or type.
        hasVlanTag = word == vlanTpid;
        if (hasVlanTag) {
            stream.handleUInt16(vlanTag);
            stream.handleUInt16(lengthOrType);
        } else {
            lengthOrType = word;
        }
    } else {
        // Encoding and sizing write the TPID only for a tagged header, which adds 4 bytes.
        if (hasVlanTag) {
            uint16_t tpid = vlanTpid;
            stream.handleUInt16(tpid);
            stream.handleUInt16(vlanTag);
        }
        stream.handleUInt16(lengthOrType);
    }
    if (!hasLlc())
        return;
    // LLC takes 3 bytes: two SAPs and a control byte.
    if (!sizing && lengthOrType < 3)
        throw PacketError(QStringLiteral("Packet too small to have LLC"));
    stream.handleUInt16(llcSaps);
    stream.handleUInt8(llcControl);
    if (!isSnap())
        return;
    // SNAP needs 8 bytes: those 3 plus a 3-byte OUI and a 2-byte protocol id, matching the minus 8
    // in payloadLength.
    if (!sizing && lengthOrType < 8)
        throw PacketError(QStringLiteral("Packet too small to have SNAP"));
    stream.handleUInt24(snapOui);
    stream.handleUInt16(snapProtocolId);
}

QTextStream& operator<<(QTextStream& out, const EthernetHeader& h)
{
    const auto hex = [](uint64_t v) { return QString::number(v, 16); };
    out << "Ethernet {\n";
    out << "  destAddr=0x" << hex(h.destination) << "\n";
    out << "  srcAddr=0x" << hex(h.source) << "\n";
    if (h.hasVlanTag)
        out << "  vlan=0x" << hex(h.vlanTag) << "\n";
    if (!h.hasLlc()) {
        out << "  proto=0x" << hex(h.lengthOrType) << "\n";
    } else {
        // With LLC the field is a length, so it is printed in decimal.
        out << "  len=" << h.lengthOrType << "\n";
        out << "  llc {\n    sap=0x" << hex(h.llcSaps) << "\n    control=0x" << hex(h.llcControl) << "\n  }\n";
    }
    if (h.isSnap())
        out << "  snap {\n    oid=0x" << hex(h.snapOui) << "\n    val=0x" << hex(h.snapProtocolId) << "\n  }\n";
    out << "}\n";
    return out;
}

} // namespace kiv
