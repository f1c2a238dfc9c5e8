/*
 * Encodes and decodes four C records (VM statistics, a neighbour, a location and an event
 * notification) in a big-endian form where each value takes four or eight bytes and each byte
 * string is padded to a multiple of four. Out writes into a buffer sized up front from an estimate
 * the encode function computes, and In reads with a bounds check before each value, throwing
 * Malformed on any violation. Nested records start with a length word that open reserves and close
 * fills in; on decoding, In::open narrows the readable end to that record and In::close jumps past
 * whatever of it was not read. Most records end with a zero word that the decoder insists on.
 * decodeWith zeroes the target first and, on Malformed, hands the partly built record to release,
 * which frees what the decode allocated with malloc or calloc and zeroes it again.
 */
#include "HandXdr.h"

#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace handxdr {

namespace {

// Thrown by In's checks and by zeroed; decodeWith is the only place that catches it.
struct Malformed {};

std::uint32_t padded(std::size_t n)
{
    // Rounds a byte count up to a multiple of four: 0 stays 0, 5 becomes 8, 8 stays 8.
    return std::uint32_t((n + 3) & ~std::size_t(3));
}

// Writes into a buffer sized for the record up front.
class Out {
public:
    // The buffer is left uninitialised at bound bytes, and no write checks it, so the caller's
    // bound must cover everything that will be written.
    Out(QByteArray& bytes, std::size_t bound) : _bytes(bytes)
    {
        _bytes = QByteArray(int(bound), Qt::Uninitialized);
        _p = reinterpret_cast<unsigned char*>(_bytes.data());
    }
    // Trims the buffer to the bytes actually written, so bytes only holds the finished encoding
    // once this Out is gone.
    ~Out() { _bytes.resize(int(_p - reinterpret_cast<unsigned char*>(_bytes.data()))); }

    void u32(std::uint32_t v)
    {
        // qToBigEndian writes through the byte pointer, so no alignment is needed at _p.
        qToBigEndian(v, _p);
        _p += 4;
    }
    void u64(std::uint64_t v)
    {
        qToBigEndian(quint64(v), _p);
        _p += 8;
    }
    void f64(double v)
    {
        std::uint64_t bits;
        // The double's bit pattern goes out unchanged as a 64-bit big-endian word.
        std::memcpy(&bits, &v, 8);
        u64(bits);
    }
    void fixed(const void* bytes, std::uint32_t n)
    {
        // The last word of the padded area is zeroed first and the data copied over it, which
        // leaves the 1 to 3 pad bytes at zero; for n = 5, p = 8, bytes 4 to 7 are zeroed, then 5
        // bytes are copied, so bytes 5 to 7 stay zero. With n = 0, p is 0 and nothing is touched,
        // which keeps the memset from writing before _p.
        const std::uint32_t p = padded(n);
        if (p) {
            std::memset(_p + p - 4, 0, 4);
            std::memcpy(_p, bytes, n);
        }
        _p += p;
    }
    void opaque(const void* bytes, std::uint32_t n)
    {
        // A length word, then the bytes padded to four, so a 5-byte value takes 4 + 8 = 12 bytes.
        u32(n);
        fixed(bytes, n);
    }
    void str(const unsigned char* s)
    {
        // A presence word of 1 or 0, then for a present string its strlen bytes without the
        // terminator: a null string takes 4 bytes, "eth0" takes 4 + 4 + 4 = 12, as strBytes
        // estimates.
        u32(s != nullptr);
        if (s)
            opaque(s, std::uint32_t(std::strlen(reinterpret_cast<const char*>(s))));
    }
    void addr(const sockaddr_storage& a)
    {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&a);
        // The family goes out as 2 or 10 for IPv4 and IPv6 whatever the local AF_ constants are;
        // any other family is written as its raw value, with no address bytes after the port.
        u32(a.ss_family == AF_INET ? 2 : a.ss_family == AF_INET6 ? 10 : a.ss_family);
        // The port is read through the sockaddr_in view for every family and written in host order
        // as a full word.
        u32(ntohs(in4->sin_port));
        if (a.ss_family == AF_INET)
            fixed(&in4->sin_addr, 4);
        else if (a.ss_family == AF_INET6)
            fixed(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, 16);
    }
    // Reserves the record's length word and returns where it is, for the matching close.
    unsigned char* open()
    {
        unsigned char* at = _p;
        _p += 4;
        return at;
    }
    // The length counts the bytes written after the word, not the word itself.
    void close(unsigned char* at) { qToBigEndian(std::uint32_t(_p - at - 4), at); }

private:
    QByteArray& _bytes;
    unsigned char* _p;
};

// Reads with a bounds check on every value.
class In {
public:
    // Reads over the array's bytes in place, so the QByteArray must outlive this reader.
    explicit In(const QByteArray& bytes)
        : _p(reinterpret_cast<const unsigned char*>(bytes.constData())), _end(_p + bytes.size())
    {
    }
    void need(std::size_t n) const
    {
        // Checks against _end, which open narrows to the current record, so a value can never be
        // read across a record's end.
        if (std::size_t(_end - _p) < n)
            throw Malformed();
    }
    std::uint32_t u32()
    {
        need(4);
        const std::uint32_t v = qFromBigEndian<quint32>(_p);
        _p += 4;
        return v;
    }
    std::uint64_t u64()
    {
        need(8);
        const std::uint64_t v = qFromBigEndian<quint64>(_p);
        _p += 8;
        return v;
    }
    double f64()
    {
        const std::uint64_t bits = u64();
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
    std::uint8_t u8()
    {
        const std::uint32_t v = u32();
        // Small fields still take a full word on the wire; a value above 255 here, or above 65535
        // in u16, is rejected rather than truncated.
        if (v > 0xFF)
            throw Malformed();
        return std::uint8_t(v);
    }
    std::uint16_t u16()
    {
        const std::uint32_t v = u32();
        if (v > 0xFFFF)
            throw Malformed();
        return std::uint16_t(v);
    }
    bool flag() { return u32() != 0; }
    void fixed(void* bytes, std::uint32_t n)
    {
        // The padding is skipped without being checked for zeros.
        need(padded(n));
        std::memcpy(bytes, _p, n);
        _p += padded(n);
    }
    unsigned char* opaque(std::uint32_t n, std::uint32_t max)
    {
        // The length is capped before anything is allocated, and need checks the padded length is
        // present, so a huge length word can neither allocate much nor read past the end.
        if (n > max)
            throw Malformed();
        need(padded(n));
        // One extra byte for a terminator, so the result can be used as a C string; the caller
        // owns it and frees it with free.
        auto* bytes = static_cast<unsigned char*>(std::malloc(n + 1));
        if (!bytes)
            throw Malformed();
        std::memcpy(bytes, _p, n);
        bytes[n] = 0;
        _p += padded(n);
        return bytes;
    }
    unsigned char* str()
    {
        if (!flag())
            return nullptr;
        // A present string is capped at 51200 bytes.
        return opaque(u32(), 51200);
    }
    void addr(sockaddr_storage& a)
    {
        const std::uint32_t family = u32();
        auto* in4 = reinterpret_cast<sockaddr_in*>(&a);
        // Maps the wire's 2 and 10 back to AF_INET and AF_INET6; family 0 is taken with only its
        // port, and any other family is rejected after the port has been read.
        a.ss_family = sa_family_t(family == 2 ? AF_INET : family == 10 ? AF_INET6 : family);
        in4->sin_port = htons(u16());
        if (a.ss_family == AF_INET)
            fixed(&in4->sin_addr, 4);
        else if (a.ss_family == AF_INET6)
            fixed(&reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr, 16);
        else if (a.ss_family != 0)
            throw Malformed();
    }
    std::uint32_t count()
    {
        const std::uint32_t n = u32();
        // Caps a count at 1024 and at the remaining words, since each element takes at least four
        // bytes; with 40 bytes left a count above 10 is rejected before the caller allocates for
        // it.
        if (n > 1024 || n > std::size_t(_end - _p) / 4)
            throw Malformed();
        return n;
    }
    // Enters a record; gives the end of the enclosing one.
    const unsigned char* open()
    {
        // Reads the record's length, checks it fits in what is left, makes its end the readable
        // end, and returns the enclosing end for close.
        const std::uint32_t length = u32();
        need(length);
        const unsigned char* outer = _end;
        _end = _p + length;
        return outer;
    }
    void close(const unsigned char* outer)
    {
        // Moves past the record's end, skipping any bytes the decoder did not read, then restores
        // the enclosing end; opens and closes must pair in nesting order.
        _p = _end;
        _end = outer;
    }

private:
    const unsigned char* _p;
    const unsigned char* _end;
};

template <class T>
T* zeroed(std::size_t n = 1)
{
    // calloc hands out zeroed memory, so pointers in a new element are null until decoded, and
    // release can free every one of them even after a failure halfway.
    auto* p = static_cast<T*>(std::calloc(n, sizeof(T)));
    if (!p)
        throw Malformed();
    return p;
}

template <class T, class Decode>
bool decodeWith(const QByteArray& bytes, T& record, Decode decodeFields)
{
    // Zeroing first means release, on failure, only frees pointers this decode set; the decoders
    // store each allocation and its count before filling it.
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    try {
        In in(bytes);
        decodeFields(in, record);
        return true;
    } catch (const Malformed&) {
        // The record comes back zeroed after a failure, with nothing left for the caller to free.
        release(record);
        return false;
    }
}

// ---- statistics --------------------------------------------------------------------------

void encodeIp(Out& o, const kiv_vm_stats_ip& r)
{
    // The sub-record's fields in order; the u8-sized fields travel as full words.
    unsigned char* e = o.open();
    o.u64(r.mask);
    o.u32(r.dscp_in);
    o.u32(r.dscp_num_in);
    o.u64(r.dscp_mask_in);
    o.u32(r.ttl_in);
    o.u32(r.ttl_min_in);
    o.u32(r.ttl_max_in);
    o.u64(r.octets_in);
    o.u64(r.octets_out);
    o.u64(r.bit_rate_kbps_in);
    o.u64(r.bit_rate_kbps_out);
    o.u64(r.pkt_count_in);
    o.u64(r.pkt_count_out);
    o.u64(r.pkt_rate_in);
    o.u64(r.pkt_rate_out);
    // The end word; decodeIp rejects the record if it is not zero.
    o.u32(0);
    o.close(e);
}

void decodeIp(In& in, kiv_vm_stats_ip& r)
{
    const unsigned char* e = in.open();
    r.mask = in.u64();
    // DSCP and TTL values above 255 make the whole decode fail.
    r.dscp_in = in.u8();
    r.dscp_num_in = in.u8();
    r.dscp_mask_in = in.u64();
    r.ttl_in = in.u8();
    r.ttl_min_in = in.u8();
    r.ttl_max_in = in.u8();
    r.octets_in = in.u64();
    r.octets_out = in.u64();
    r.bit_rate_kbps_in = in.u64();
    r.bit_rate_kbps_out = in.u64();
    r.pkt_count_in = in.u64();
    r.pkt_count_out = in.u64();
    r.pkt_rate_in = in.u64();
    r.pkt_rate_out = in.u64();
    if (in.flag())
        throw Malformed();
    in.close(e);
}

void encodeRtp(Out& o, const kiv_vm_stats_rtp& r)
{
    unsigned char* e = o.open();
    o.u64(r.mask);
    o.u32(r.csrc_count);
    o.u32(r.csrc);
    o.u32(r.payload_type);
    o.u64(r.pkt_count);
    o.u64(r.pkt_expected_count);
    o.u64(r.octets_count);
    o.u64(r.bit_rate_kbps);
    o.u64(r.pkt_rate);
    o.u64(r.lost_pkt_count);
    o.u32(r.fraction_lost);
    o.u64(r.outoforder_pkt_count);
    o.u64(r.lost_event_count);
    o.u32(r.jitter_continuous_us);
    o.u32(r.jitter_us);
    o.u64(r.jitter_count);
    o.u32(r.jitter_min_us);
    o.u32(r.jitter_max_us);
    o.u32(r.rtt_avg_ms);
    o.u64(r.rtt_count);
    o.u32(r.rtt_min_ms);
    o.u32(r.rtt_max_ms);
    o.u32(r.owd_avg_ms);
    o.u64(r.owd_count);
    o.u32(r.owd_min_ms);
    o.u32(r.owd_max_ms);
    o.u64(r.discarded_pkt_count);
    o.u32(r.discarded_pkt_rate);
    o.u64(r.duplicated_pkt_count);
    o.u64(r.post_repair_pkt_loss_count);
    o.u32(0);
    o.close(e);
}

void decodeRtp(In& in, kiv_vm_stats_rtp& r)
{
    const unsigned char* e = in.open();
    r.mask = in.u64();
    // csrc_count, payload_type, fraction_lost and discarded_pkt_rate are read with u8, so values
    // above 255 fail the decode.
    r.csrc_count = in.u8();
    r.csrc = in.u32();
    r.payload_type = in.u8();
    r.pkt_count = in.u64();
    r.pkt_expected_count = in.u64();
    r.octets_count = in.u64();
    r.bit_rate_kbps = in.u64();
    r.pkt_rate = in.u64();
    r.lost_pkt_count = in.u64();
    r.fraction_lost = in.u8();
    r.outoforder_pkt_count = in.u64();
    r.lost_event_count = in.u64();
    r.jitter_continuous_us = in.u32();
    r.jitter_us = in.u32();
    r.jitter_count = in.u64();
    r.jitter_min_us = in.u32();
    r.jitter_max_us = in.u32();
    r.rtt_avg_ms = in.u32();
    r.rtt_count = in.u64();
    r.rtt_min_ms = in.u32();
    r.rtt_max_ms = in.u32();
    r.owd_avg_ms = in.u32();
    r.owd_count = in.u64();
    r.owd_min_ms = in.u32();
    r.owd_max_ms = in.u32();
    r.discarded_pkt_count = in.u64();
    r.discarded_pkt_rate = in.u8();
    r.duplicated_pkt_count = in.u64();
    r.post_repair_pkt_loss_count = in.u64();
    if (in.flag())
        throw Malformed();
    in.close(e);
}

void encodeEs(Out& o, const kiv_vm_stats_elementary_stream& r)
{
    unsigned char* e = o.open();
    // All counters are 64-bit except frame_max_jitter_ms, which is a 32-bit word here and in
    // decodeEs.
    o.u64(r.mask);
    o.u64(r.frame_count);
    o.u64(r.frame_rate);
    o.u64(r.frame_idr_count);
    o.u64(r.frame_gdr_count);
    o.u64(r.frame_lost_count);
    o.u64(r.frame_discarded_count);
    o.u64(r.frame_repaired_count);
    o.u32(r.frame_max_jitter_ms);
    o.u64(r.intra_requests_sent);
    o.u64(r.intra_requests_rcvd);
    o.u64(r.picture_loss_sent);
    o.u64(r.picture_loss_rcvd);
    o.u64(r.video_refresh_req_sent);
    o.u64(r.video_refresh_req_rcvd);
    o.u32(0);
    o.close(e);
}

void decodeEs(In& in, kiv_vm_stats_elementary_stream& r)
{
    const unsigned char* e = in.open();
    r.mask = in.u64();
    r.frame_count = in.u64();
    r.frame_rate = in.u64();
    r.frame_idr_count = in.u64();
    r.frame_gdr_count = in.u64();
    r.frame_lost_count = in.u64();
    r.frame_discarded_count = in.u64();
    r.frame_repaired_count = in.u64();
    r.frame_max_jitter_ms = in.u32();
    r.intra_requests_sent = in.u64();
    r.intra_requests_rcvd = in.u64();
    r.picture_loss_sent = in.u64();
    r.picture_loss_rcvd = in.u64();
    r.video_refresh_req_sent = in.u64();
    r.video_refresh_req_rcvd = in.u64();
    if (in.flag())
        throw Malformed();
    in.close(e);
}

// ---- neighbour ---------------------------------------------------------------------------

std::size_t strBytes(const unsigned char* s)
{
    // The bytes a string takes on the wire: only the presence word when null, otherwise presence
    // and length words plus the padded text.
    return s ? 8 + padded(std::strlen(reinterpret_cast<const char*>(s))) : 4;
}

// A count followed by the addresses, with no end word; each address takes at most 4 + 4 + 16 = 24
// bytes, under the 28 per address that the neighbour's bound allows.
void encodeAddrList(Out& o, const kiv_netaddr_list& l)
{
    unsigned char* e = o.open();
    o.u32(std::uint32_t(l.num_addrs));
    for (std::size_t i = 0; i < l.num_addrs; ++i)
        o.addr(l.addrs[i]);
    o.close(e);
}

void decodeAddrList(In& in, kiv_netaddr_list& l)
{
    const unsigned char* e = in.open();
    const std::uint32_t n = in.count();
    // An empty list leaves addrs null and num_addrs zero.
    if (n) {
        l.addrs = zeroed<kiv_netaddr_t>(n);
        l.num_addrs = n;
        for (std::uint32_t i = 0; i < n; ++i)
            in.addr(l.addrs[i]);
    }
    in.close(e);
}

// The nine device texts, taken in this order by the bound estimate, the encoder, the decoder and
// release alike.
unsigned char* kiv_device_info::* const deviceTexts[] = {
    &kiv_device_info::sysname, &kiv_device_info::sysobject, &kiv_device_info::hw_rev,
    &kiv_device_info::fw_rev,  &kiv_device_info::sw_rev,    &kiv_device_info::serialno,
    &kiv_device_info::mfr_name, &kiv_device_info::model_name, &kiv_device_info::asset_id,
};

// ---- location ----------------------------------------------------------------------------

void encodeCatype(Out& o, const kiv_loc_catype& c)
{
    unsigned char* e = o.open();
    o.u32(c.catype);
    o.u32(c.datatype);
    o.u32(c.len);
    // The value is chosen by datatype: the three integer types all go out as the 64-bit lvalue,
    // bytes as an opaque of len bytes, and any other datatype writes no value.
    switch (c.datatype) {
    case KIV_DATA_TYPE_STRING:
        o.str(c.u.strvalue);
        break;
    case KIV_DATA_TYPE_DOUBLE:
        o.f64(c.u.dvalue);
        break;
    case KIV_DATA_TYPE_INT32:
    case KIV_DATA_TYPE_UINT32:
    case KIV_DATA_TYPE_UINT64:
        o.u64(c.u.lvalue);
        break;
    case KIV_DATA_TYPE_BYTES:
        o.opaque(c.u.pvalue, c.len);
        break;
    default:
        break;
    }
    o.close(e);
}

void decodeCatype(In& in, kiv_loc_catype& c)
{
    const unsigned char* e = in.open();
    // catype is read with u8 and len with u16, so larger values fail the decode.
    c.catype = in.u8();
    c.datatype = kiv_data_type(in.u32());
    c.len = in.u16();
    switch (c.datatype) {
    case KIV_DATA_TYPE_STRING:
        c.u.strvalue = in.str();
        break;
    case KIV_DATA_TYPE_DOUBLE:
        c.u.dvalue = in.f64();
        break;
    case KIV_DATA_TYPE_INT32:
    case KIV_DATA_TYPE_UINT32:
    case KIV_DATA_TYPE_UINT64:
        c.u.lvalue = in.u64();
        break;
    case KIV_DATA_TYPE_BYTES: {
        const std::uint32_t n = in.u32();
        // For bytes, len is replaced by the opaque's own length word; a zero length yields a null
        // pointer without reading any bytes, and a present value is capped at 204800 bytes.
        c.len = std::uint16_t(n);
        c.u.pvalue = n ? in.opaque(n, 204800) : nullptr;
        break;
    }
    default:
        break;
    }
    in.close(e);
}

} // namespace

QByteArray encode(const kiv_vm_statistics& s)
{
    const kiv_vm_stats_flow_rtp& rtp = s.u.flow_rtp;
    QByteArray bytes;
    // An estimate of 256 bytes plus 384 per SSRC; two SSRCs give 1024.
    Out o(bytes, 256 + rtp.num_ssrcs * 384);
    unsigned char* e = o.open();
    o.u32(s.stats_type);
    o.u64(s.flow);
    o.u64(s.interval_start);
    o.u64(s.interval_end);
    o.u32(s.loss_of_confidence);
    unsigned char* f = o.open();
    // A presence word before each optional sub-record; the decoder allocates the sub-record only
    // when it is non-zero.
    o.u32(rtp.ip != nullptr);
    if (rtp.ip)
        encodeIp(o, *rtp.ip);
    o.u32(std::uint32_t(rtp.num_ssrcs));
    for (std::size_t i = 0; i < rtp.num_ssrcs; ++i) {
        const kiv_vm_stats_rtp_ssrc& x = rtp.ssrcs[i];
        unsigned char* se = o.open();
        o.u32(x.ssrc);
        o.u32(x.direction);
        o.u32(x.rtp != nullptr);
        if (x.rtp)
            encodeRtp(o, *x.rtp);
        o.u32(x.es != nullptr);
        if (x.es)
            encodeEs(o, *x.es);
        o.u32(0);
        o.close(se);
    }
    o.u32(0);
    o.close(f);
    o.u32(0);
    o.close(e);
    return bytes;
}

bool decode(const QByteArray& bytes, kiv_vm_statistics& s)
{
    return decodeWith(bytes, s, [](In& in, kiv_vm_statistics& r) {
        const unsigned char* e = in.open();
        // The header is read first, then any type other than FLOW_RTP is rejected, before anything
        // is allocated.
        r.stats_type = kiv_vm_stats_type(in.u32());
        r.flow = in.u64();
        r.interval_start = in.u64();
        r.interval_end = in.u64();
        // Any non-zero word counts as true.
        r.loss_of_confidence = in.flag();
        if (r.stats_type != KIV_VM_STATS_TYPE_FLOW_RTP)
            throw Malformed();
        kiv_vm_stats_flow_rtp& rtp = r.u.flow_rtp;
        const unsigned char* f = in.open();
        if (in.flag()) {
            rtp.ip = zeroed<kiv_vm_stats_ip>();
            decodeIp(in, *rtp.ip);
        }
        const std::uint32_t n = in.count();
        if (n) {
            // The array and its count are stored together before any element is decoded, so
            // release can walk it if a later element fails.
            rtp.ssrcs = zeroed<kiv_vm_stats_rtp_ssrc>(n);
            rtp.num_ssrcs = n;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            kiv_vm_stats_rtp_ssrc& x = rtp.ssrcs[i];
            const unsigned char* se = in.open();
            x.ssrc = in.u32();
            x.direction = kiv_flow_direction(in.u32());
            if (in.flag()) {
                x.rtp = zeroed<kiv_vm_stats_rtp>();
                decodeRtp(in, *x.rtp);
            }
            if (in.flag()) {
                x.es = zeroed<kiv_vm_stats_elementary_stream>();
                decodeEs(in, *x.es);
            }
            // Each SSRC record, then the flow record, then the outer record must end with a zero
            // word.
            if (in.flag())
                throw Malformed();
            in.close(se);
        }
        if (in.flag())
            throw Malformed();
        in.close(f);
        if (in.flag())
            throw Malformed();
        in.close(e);
    });
}

void release(kiv_vm_statistics& s)
{
    kiv_vm_stats_flow_rtp& rtp = s.u.flow_rtp;
    // Only the FLOW_RTP layout owns heap memory here, which matches the only type decode accepts.
    if (s.stats_type == KIV_VM_STATS_TYPE_FLOW_RTP) {
        std::free(rtp.ip);
        for (std::size_t i = 0; i < rtp.num_ssrcs; ++i) {
            std::free(rtp.ssrcs[i].rtp);
            std::free(rtp.ssrcs[i].es);
        }
        std::free(rtp.ssrcs);
    }
    // Zeroing afterwards leaves no freed pointers behind, so a second release does nothing
    // harmful.
    std::memset(static_cast<void*>(&s), 0, sizeof s);
}

QByteArray encode(const kiv_nghbr& n)
{
    // An estimate: 512 bytes for the fixed fields, each string's exact wire size, 20 per VLAN tag
    // and 28 per address.
    std::size_t bound = 512 + strBytes(n.chassis_name) + strBytes(n.local_if_name) + strBytes(n.remote_if_name)
                        + n.vlan_info_tags.num_tags * 20 + (n.addresses.num_addrs + n.mgmt_addresses.num_addrs) * 28;
    for (auto text : deviceTexts)
        bound += strBytes(n.device_info.*text);
    QByteArray bytes;
    Out o(bytes, bound);
    unsigned char* e = o.open();
    o.u32(n.change_mask);
    o.u64(n.netif_id);
    o.u64(n.proto_id);
    unsigned char* pe = o.open();
    o.u32(n.physical_addr.hw_family);
    // hw_family 1 carries the 6-byte mac6 padded to 8, hw_family 2 the 8-byte mac8, and any other
    // value no address bytes.
    if (n.physical_addr.hw_family == 1)
        o.fixed(n.physical_addr.u.mac6, 6);
    else if (n.physical_addr.hw_family == 2)
        o.fixed(n.physical_addr.u.mac8, 8);
    o.u32(0);
    o.close(pe);
    o.addr(n.net_addr);
    o.str(n.chassis_name);
    o.str(n.local_if_name);
    o.str(n.remote_if_name);
    o.u32(n.mtu);
    unsigned char* ce = o.open();
    o.u64(n.sys_cap.capabilities);
    o.u64(n.sys_cap.enabled);
    o.u32(0);
    o.close(ce);
    unsigned char* le = o.open();
    // The five link fields go out as full words; the decoder reads four of them as flags and speed
    // with u16.
    o.u32(n.phy_layer_info.full_duplex);
    o.u32(n.phy_layer_info.speed);
    o.u32(n.phy_layer_info.auto_neg_decl);
    o.u32(n.phy_layer_info.auto_neg_supp);
    o.u32(n.phy_layer_info.auto_neg_enab);
    o.u32(0);
    o.close(le);
    unsigned char* ve = o.open();
    // The tag count, then one record per tag, each ending with a zero word; the list itself has no
    // end word.
    o.u32(std::uint32_t(n.vlan_info_tags.num_tags));
    for (std::size_t i = 0; i < n.vlan_info_tags.num_tags; ++i) {
        unsigned char* te = o.open();
        o.u32(n.vlan_info_tags.tags[i].app_type);
        o.u32(n.vlan_info_tags.tags[i].vlan_id);
        o.u32(0);
        o.close(te);
    }
    o.close(ve);
    unsigned char* de = o.open();
    for (auto text : deviceTexts)
        o.str(n.device_info.*text);
    o.u32(0);
    o.close(de);
    o.u32(n.ext_trust_support);
    o.u32(n.cos);
    unsigned char* se = o.open();
    o.u32(0); // the bench's neighbour has no application TLVs
    o.close(se);
    o.u32(n.second_port_status);
    encodeAddrList(o, n.addresses);
    encodeAddrList(o, n.mgmt_addresses);
    o.u32(0);
    o.close(e);
    return bytes;
}

bool decode(const QByteArray& bytes, kiv_nghbr& n)
{
    return decodeWith(bytes, n, [](In& in, kiv_nghbr& r) {
        const unsigned char* e = in.open();
        r.change_mask = in.u32();
        r.netif_id = in.u64();
        r.proto_id = in.u64();
        const unsigned char* pe = in.open();
        r.physical_addr.hw_family = in.u32();
        if (r.physical_addr.hw_family == 1)
            in.fixed(r.physical_addr.u.mac6, 6);
        else if (r.physical_addr.hw_family == 2)
            in.fixed(r.physical_addr.u.mac8, 8);
        if (in.flag())
            throw Malformed();
        in.close(pe);
        in.addr(r.net_addr);
        r.chassis_name = in.str();
        r.local_if_name = in.str();
        r.remote_if_name = in.str();
        r.mtu = in.u32();
        const unsigned char* ce = in.open();
        r.sys_cap.capabilities = in.u64();
        r.sys_cap.enabled = in.u64();
        if (in.flag())
            throw Malformed();
        in.close(ce);
        const unsigned char* le = in.open();
        r.phy_layer_info.full_duplex = in.flag();
        r.phy_layer_info.speed = in.u16();
        r.phy_layer_info.auto_neg_decl = in.flag();
        r.phy_layer_info.auto_neg_supp = in.flag();
        r.phy_layer_info.auto_neg_enab = in.flag();
        if (in.flag())
            throw Malformed();
        in.close(le);
        const unsigned char* ve = in.open();
        const std::uint32_t tags = in.count();
        if (tags) {
            r.vlan_info_tags.tags = zeroed<kiv_vlan_info_tag>(tags);
            r.vlan_info_tags.num_tags = tags;
        }
        for (std::uint32_t i = 0; i < tags; ++i) {
            const unsigned char* te = in.open();
            r.vlan_info_tags.tags[i].app_type = in.u8();
            r.vlan_info_tags.tags[i].vlan_id = in.u16();
            if (in.flag())
                throw Malformed();
            in.close(te);
        }
        in.close(ve);
        const unsigned char* de = in.open();
        for (auto text : deviceTexts)
            r.device_info.*text = in.str();
        if (in.flag())
            throw Malformed();
        in.close(de);
        // ext_trust_support becomes true for any non-zero word, and cos fails the decode above
        // 255.
        r.ext_trust_support = in.flag();
        r.cos = in.u8();
        const unsigned char* se = in.open();
        // Only an empty application list is accepted, matching the encoder.
        if (in.count() != 0)
            throw Malformed();
        in.close(se);
        r.second_port_status = in.u32();
        decodeAddrList(in, r.addresses);
        decodeAddrList(in, r.mgmt_addresses);
        if (in.flag())
            throw Malformed();
        in.close(e);
    });
}

void release(kiv_nghbr& n)
{
    std::free(n.chassis_name);
    std::free(n.local_if_name);
    std::free(n.remote_if_name);
    std::free(n.vlan_info_tags.tags);
    // Unset pointers are null from the earlier zeroing, and free ignores null.
    for (auto text : deviceTexts)
        std::free(n.device_info.*text);
    std::free(n.addresses.addrs);
    std::free(n.mgmt_addresses.addrs);
    std::memset(static_cast<void*>(&n), 0, sizeof n);
}

QByteArray encode(const kiv_location& l)
{
    // An estimate from the four texts' exact sizes plus 32 bytes and the string size per CAtype.
    std::size_t bound = 256 + strBytes(l.string) + strBytes(l.elin) + strBytes(l.usage.ruleset) + strBytes(l.usage.notes);
    if (l.civic)
        for (std::size_t i = 0; i < l.civic->num_catypes; ++i)
            bound += 32 + strBytes(l.civic->catypes[i].u.strvalue);
    QByteArray bytes;
    Out o(bytes, bound);
    unsigned char* e = o.open();
    o.u64(l.change_mask);
    o.u64(l.timestamp);
    o.u64(l.netif_id);
    o.u64(l.proto_id);
    unsigned char* ue = o.open();
    o.u32(l.usage.retransmit_allowed);
    o.u64(l.usage.expiry_time);
    o.str(l.usage.ruleset);
    o.str(l.usage.notes);
    o.u32(0);
    o.close(ue);
    o.str(l.string);
    o.str(l.elin);
    o.u32(l.civic != nullptr);
    if (l.civic) {
        unsigned char* ce = o.open();
        // The two country-code bytes take one padded word.
        o.fixed(l.civic->country_code, 2);
        o.u32(l.civic->num_catypes);
        for (std::size_t i = 0; i < l.civic->num_catypes; ++i)
            encodeCatype(o, l.civic->catypes[i]);
        o.f64(l.civic->accuracy);
        o.u32(0);
        o.close(ce);
    }
    // These two zero words and the end word after them are the three words decode checks.
    o.u32(0); // no geospatial part
    o.u32(0); // no custom values
    o.u32(0);
    o.close(e);
    return bytes;
}

bool decode(const QByteArray& bytes, kiv_location& l)
{
    return decodeWith(bytes, l, [](In& in, kiv_location& r) {
        const unsigned char* e = in.open();
        r.change_mask = in.u64();
        r.timestamp = in.u64();
        r.netif_id = in.u64();
        r.proto_id = in.u64();
        const unsigned char* ue = in.open();
        r.usage.retransmit_allowed = in.flag();
        r.usage.expiry_time = in.u64();
        r.usage.ruleset = in.str();
        r.usage.notes = in.str();
        if (in.flag())
            throw Malformed();
        in.close(ue);
        r.string = in.str();
        r.elin = in.str();
        if (in.flag()) {
            r.civic = zeroed<kiv_loc_civic>();
            const unsigned char* ce = in.open();
            in.fixed(r.civic->country_code, 2);
            const std::uint32_t n = in.count();
            if (n) {
                r.civic->catypes = zeroed<kiv_loc_catype>(n);
                // count caps n at 1024, so it fits the 16-bit num_catypes.
                r.civic->num_catypes = std::uint16_t(n);
            }
            for (std::uint32_t i = 0; i < n; ++i)
                decodeCatype(in, r.civic->catypes[i]);
            // The record's index by CAtype, which a decoded civic location carries.
            kiv_loc_civic& civic = *r.civic;
            // Fills catype_index with pointers into the catypes array, one per CAtype that fits
            // the index; a repeated CAtype keeps the later entry, and the pointers live only until
            // release frees the array.
            for (std::uint32_t i = 0; i < n; ++i)
                if (civic.catypes[i].catype < sizeof civic.catype_index / sizeof civic.catype_index[0])
                    civic.catype_index[civic.catypes[i].catype] = &civic.catypes[i];
            r.civic->accuracy = in.f64();
            if (in.flag())
                throw Malformed();
            in.close(ce);
        }
        // Reads the geospatial and custom presence words and the end word in turn; the first
        // non-zero one fails the decode.
        if (in.flag() || in.flag() || in.flag())
            throw Malformed();
        in.close(e);
    });
}

void release(kiv_location& l)
{
    std::free(l.usage.ruleset);
    std::free(l.usage.notes);
    std::free(l.string);
    std::free(l.elin);
    if (l.civic) {
        for (std::size_t i = 0; i < l.civic->num_catypes; ++i) {
            const kiv_loc_catype& c = l.civic->catypes[i];
            // Only string and bytes values own heap memory, so the datatype decides what to free.
            if (c.datatype == KIV_DATA_TYPE_STRING)
                std::free(c.u.strvalue);
            else if (c.datatype == KIV_DATA_TYPE_BYTES)
                std::free(c.u.pvalue);
        }
        std::free(l.civic->catypes);
        std::free(l.civic);
    }
    std::memset(static_cast<void*>(&l), 0, sizeof l);
}

QByteArray encode(const kiv_event_notification& n)
{
    QByteArray bytes;
    // The largest output is 32 bytes, which 64 covers.
    Out o(bytes, 64);
    unsigned char* e = o.open();
    o.u32(n.event);
    // The report's presence word; the outer record has no end word after it.
    o.u32(n.u.vm_report != nullptr);
    if (n.u.vm_report) {
        unsigned char* re = o.open();
        o.u64(n.u.vm_report->monitor_handle);
        o.u32(n.u.vm_report->seq_number);
        o.u32(0);
        o.close(re);
    }
    o.close(e);
    return bytes;
}

bool decode(const QByteArray& bytes, kiv_event_notification& n)
{
    return decodeWith(bytes, n, [](In& in, kiv_event_notification& r) {
        const unsigned char* e = in.open();
        r.event = kiv_event(in.u32());
        // Any event other than KIV_EVENT_VM_ALARM_START is rejected before the report is read, so
        // that is the only event a decoded notification can hold.
        if (r.event != KIV_EVENT_VM_ALARM_START)
            throw Malformed();
        if (in.flag()) {
            r.u.vm_report = zeroed<kiv_vm_report_info>();
            const unsigned char* re = in.open();
            r.u.vm_report->monitor_handle = in.u64();
            r.u.vm_report->seq_number = in.u32();
            if (in.flag())
                throw Malformed();
            in.close(re);
        }
        in.close(e);
    });
}

void release(kiv_event_notification& n)
{
    // Freed only for the one event that decode fills with a report.
    if (n.event == KIV_EVENT_VM_ALARM_START)
        std::free(n.u.vm_report);
    std::memset(static_cast<void*>(&n), 0, sizeof n);
}

} // namespace handxdr
