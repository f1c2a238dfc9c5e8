#pragma once

// A reader of classic pcap files (microsecond or nanosecond stamps, either byte order) whose
// link type is Ethernet, Linux cooked (v1 or v2) or raw IP. It maps the file and hands out each
// IPv4 packet in place, after its link header, with a driver record header: capture time and
// captured length, as the flow capture delivers packets.
#include "driver/KivDriverSocket.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivtest {

class PcapReader {
public:
    explicit PcapReader(const QString& path)
    {
        const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            _error = QStringLiteral("cannot open ") + path;
            return;
        }
        struct stat st{};
        if (::fstat(fd, &st) == 0 && st.st_size >= 24) {
            void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (map != MAP_FAILED) {
                _data = static_cast<const uint8_t*>(map);
                _size = size_t(st.st_size);
            }
        }
        ::close(fd);
        if (!_data) {
            _error = QStringLiteral("cannot map ") + path;
            return;
        }
        uint32_t magic;
        std::memcpy(&magic, _data, 4);
        if (magic == 0xA1B2C3D4u || magic == 0xA1B23C4Du) {
            _swap = false;
        } else if (magic == 0xD4C3B2A1u || magic == 0x4D3CB2A1u) {
            _swap = true;
            magic = __builtin_bswap32(magic);
        } else {
            _error = QStringLiteral("not a classic pcap file");
            return;
        }
        _nanoseconds = magic == 0xA1B23C4Du;
        _linkType = word(20) & 0x0FFFFFFF;
        if (_linkType != 1 && _linkType != 113 && _linkType != 276 && _linkType != 101 && _linkType != 228
            && _linkType != 12) {
            _error = QStringLiteral("unsupported link type %1").arg(_linkType);
            return;
        }
        _offset = 24;
    }
    ~PcapReader()
    {
        if (_data)
            ::munmap(const_cast<uint8_t*>(_data), _size);
    }
    PcapReader(const PcapReader&) = delete;
    PcapReader& operator=(const PcapReader&) = delete;

    bool ok() const { return _error.isEmpty(); }
    const QString& error() const { return _error; }
    void rewind() { _offset = ok() ? 24 : _size; }

    // The next IPv4 packet: its header and bytes (in the mapped file). Records of other network
    // protocols are skipped; false at the end of the file or at a truncated record.
    bool next(packet_t& header, const uint8_t*& bytes)
    {
        while (ok() && _offset + 16 <= _size) {
            const uint32_t seconds = word(_offset);
            uint32_t fraction = word(_offset + 4);
            const uint32_t captured = word(_offset + 8);
            const size_t begin = _offset + 16;
            if (captured > _size - begin)
                return false;
            _offset = begin + captured;
            const uint8_t* frame = _data + begin;
            size_t link = 0;
            uint16_t protocol = 0x0800;
            switch (_linkType) {
            case 1: // Ethernet, one VLAN tag at most
                if (captured < 14)
                    continue;
                link = 14;
                protocol = be16(frame + 12);
                if (protocol == 0x8100 && captured >= 18) {
                    link = 18;
                    protocol = be16(frame + 16);
                }
                break;
            case 113: // Linux cooked
                if (captured < 16)
                    continue;
                link = 16;
                protocol = be16(frame + 14);
                break;
            case 276: // Linux cooked v2
                if (captured < 20)
                    continue;
                link = 20;
                protocol = be16(frame);
                break;
            default: // raw IP
                if (captured < 1 || (frame[0] >> 4) != 4)
                    continue;
                break;
            }
            if (protocol != 0x0800)
                continue;
            if (_nanoseconds)
                fraction /= 1000;
            header = packet_t();
            header.words[0] = seconds;
            header.words[1] = fraction;
            const size_t length = captured - link;
            header.setLength(static_cast<uint16_t>(length > 0xFFFF ? 0xFFFF : length));
            bytes = frame + link;
            return true;
        }
        return false;
    }

private:
    uint32_t word(size_t at) const
    {
        uint32_t v;
        std::memcpy(&v, _data + at, 4);
        return _swap ? __builtin_bswap32(v) : v;
    }
    static uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

    const uint8_t* _data = nullptr;
    size_t _size = 0;
    size_t _offset = 0;
    bool _swap = false;
    bool _nanoseconds = false;
    uint32_t _linkType = 0;
    QString _error;
};

} // namespace kivtest
