#include "platform/PacketDriver.h"

#include "log/Logger.h"
#include "platform/PacketFilterProgram.h"
#include "platform/PacketRing.h"
#include "platform/WindowsServiceManager.h"
#include "runtime/SystemError.h"

#include <QHash>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kiv {

#define KIV_DRIVER_SERVICE_NAME_TEXT "kivdriver"
const char* const KIV_DRIVER_SERVICE_NAME = KIV_DRIVER_SERVICE_NAME_TEXT;
const char* const KIV_DRIVER_DEVICE_PATH = "\\\\.\\kivdriver";
const char* const KIV_DRIVER_DEVICE_PREFIX = "\\DEVICE\\";

namespace {

void putLe16(char* p, uint16_t v)
{
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
}

void putLe32(char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint16_t getLe16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t getLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
        | static_cast<uint32_t>(p[3]) << 24;
}

std::atomic<bool> driverRunning{false};

// The driver is part of this process: its service only opens and closes the device.
class PacketDriverService final : public InProcessService {
public:
    int start() override
    {
        driverRunning = true;
        return 0;
    }
    int stop() override
    {
        driverRunning = false;
        return 0;
    }
    bool isRunning() const override { return driverRunning; }
};

const bool serviceInstalled = [] {
    installInProcessService(KIV_DRIVER_SERVICE_NAME_TEXT, std::make_shared<PacketDriverService>());
    return true;
}();

} // namespace

QByteArray buildDriverBindRecord(const QString& deviceName, uint32_t mode, uint16_t argument)
{
    using namespace driver_record;
    if (static_cast<size_t>(deviceName.size()) >= bindNameCapacity / 2)
        return {};
    std::vector<char> record(bindSize, '\0');
    char* p = record.data();
    putLe32(p + bindModeOffset, mode);
    for (int i = 0; i < deviceName.size(); ++i)
        putLe16(p + bindNameOffset + 2 * i, deviceName.at(i).unicode());
    putLe32(p + bindNameLengthOffset, static_cast<uint32_t>(deviceName.size() * 2));
    putLe16(p + bindArgumentOffset, argument);
    return QByteArray(record.data(), static_cast<int>(record.size()));
}

QByteArray buildDriverFlowFilterRecord(uint32_t filterId, const sockaddr_storage& local, const sockaddr_storage& remote,
                                       uint8_t protocol)
{
    using namespace driver_record;
    static_assert(sizeof(sockaddr_storage) == flowAddressSize, "socket addresses fill their field");
    std::vector<char> record(flowFilterSize, '\0');
    char* p = record.data();
    putLe32(p + flowVersionOffset, KIV_DRIVER_VERSION);
    p[flowProtocolOffset] = static_cast<char>(protocol);
    putLe32(p + flowIdOffset, filterId);
    std::memcpy(p + flowLocalOffset, &local, flowAddressSize);
    std::memcpy(p + flowRemoteOffset, &remote, flowAddressSize);
    return QByteArray(record.data(), static_cast<int>(record.size()));
}

PacketDevice::~PacketDevice() = default;

int PacketDevice::statistics(PacketDeviceStatistics&)
{
    return ENOTSUP;
}

int PacketDevice::setRingGeometry(uint32_t, uint32_t)
{
    return ENOTSUP;
}

int PacketDevice::readBatches(BatchHandler)
{
    return ENOTSUP;
}

namespace {

// The key under which a captured packet finds its flow filter.
struct FlowKey {
    uint8_t protocol = 0;
    uint8_t family = 0;
    uint8_t src[16] = {};
    uint8_t dst[16] = {};
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;

    bool operator==(const FlowKey& o) const
    {
        return protocol == o.protocol && family == o.family && srcPort == o.srcPort && dstPort == o.dstPort
            && std::memcmp(src, o.src, sizeof src) == 0 && std::memcmp(dst, o.dst, sizeof dst) == 0;
    }
};

// Hashed over its bytes in place: the key has no padding, and a lookup per packet allocates nothing.
uint qHash(const FlowKey& k, uint seed = 0)
{
    static_assert(sizeof(FlowKey) == 38, "the key's bytes are its fields");
    return qHashBits(&k, sizeof k, seed);
}

// Reads a socket address of the flow-filter record: family 2 or 10 in host order, port and
// address in network order as sockaddr_in / sockaddr_in6 hold them.
bool readFlowAddress(const uint8_t* p, bool& ipv6, uint8_t addr[16], uint16_t& port)
{
    sockaddr_storage ss;
    std::memcpy(&ss, p, sizeof ss);
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        ipv6 = false;
        std::memset(addr, 0, 16);
        std::memcpy(addr, &in->sin_addr, 4);
        port = ntohs(in->sin_port);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        ipv6 = true;
        std::memcpy(addr, &in6->sin6_addr, 16);
        port = ntohs(in6->sin6_port);
        return true;
    }
    return false;
}

// The 5-tuple of an IP packet as it lies in the capture, bounds-checked against what was
// captured; false for anything that is not an unfragmented or first-fragment IP packet.
bool packetKey(const uint8_t* p, size_t len, FlowKey& key)
{
    if (len < 1)
        return false;
    size_t transport;
    if ((p[0] >> 4) == 4) {
        if (len < 20)
            return false;
        size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
        if (ihl < 20 || (((p[6] & 0x1F) << 8) | p[7]) != 0)
            return false;
        key.family = 4;
        key.protocol = p[9];
        std::memcpy(key.src, p + 12, 4);
        std::memcpy(key.dst, p + 16, 4);
        transport = ihl;
    } else if ((p[0] >> 4) == 6) {
        if (len < 40)
            return false;
        key.family = 6;
        key.protocol = p[6];
        std::memcpy(key.src, p + 8, 16);
        std::memcpy(key.dst, p + 24, 16);
        transport = 40;
    } else {
        return false;
    }
    if (len < transport + 4)
        return false;
    key.srcPort = static_cast<uint16_t>(p[transport] << 8 | p[transport + 1]);
    key.dstPort = static_cast<uint16_t>(p[transport + 2] << 8 | p[transport + 3]);
    return true;
}

// The length of the link-layer header in front of the network header on the interface, for
// frames read from the socket: Ethernet and loopback carry 14 bytes, the rest none.
uint32_t linkHeaderLength(const QByteArray& ifName)
{
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, ifName.constData(), static_cast<size_t>(ifName.size()));
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 14;
    uint32_t length = 14;
    if (::ioctl(s, SIOCGIFHWADDR, &ifr) == 0 && ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER
        && ifr.ifr_hwaddr.sa_family != ARPHRD_LOOPBACK)
        length = 0;
    ::close(s);
    return length;
}

// The driver's own conditions go where its controls' failures go: the error logger.
Logger& driverLogger()
{
    return LoggerRepository::getLogger("error");
}

std::atomic<bool> fallbackReported{false};

// The driver over one AF_PACKET socket with a TPACKET_V3 receive ring, or the socket's own queue
// where no ring can be had. Frame sockets (mode 2) deliver whole link-layer frames of the
// selected EtherTypes and SNAP protocols; flow captures deliver the IP packets of their flow
// filters, tagged with the filter's id. Records go out a ring block at a time, read in place.
class AfPacketDevice final : public PacketDevice {
public:
    explicit AfPacketDevice(int fd)
        : _fd(fd)
    {
        setFilter(PacketFilterProgram::dropAll());
    }

    ~AfPacketDevice() override { close(); }

    int control(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize, size_t& returned) override
    {
        returned = 0;
        if (_fd < 0)
            return EBADF;
        const auto* input = static_cast<const uint8_t*>(in);
        if (inSize > 0 && !input)
            return EFAULT;
        switch (code) {
        case KIV_IOCTL_PROBE:
            return 0;
        case KIV_IOCTL_GET_VERSION:
            if (!out || outSize < 4)
                return ENOBUFS;
            putLe32(static_cast<char*>(out), KIV_DRIVER_VERSION);
            returned = 4;
            return 0;
        case IOCTL_KIV_OPEN_DEVICE:
            return bind(input, inSize);
        case KIV_IOCTL_ADD_FLOW_FILTER:
            return addFlow(input, inSize);
        case KIV_IOCTL_REMOVE_FLOW_FILTER:
            return removeFlow(input, inSize);
        case IOCTL_KIV_ADD_MULTICAST_ADDR:
            return addMulticast(input, inSize);
        case KIV_IOCTL_ADD_SNAP_FILTER: {
            if (inSize != 5)
                return EINVAL;
            if (!_bound)
                return ENOTCONN;
            PacketSnapSelector s;
            std::memcpy(s.oui, input, 3);
            s.protocolId = static_cast<uint16_t>(input[3] << 8 | input[4]);
            _snaps.push_back(s);
            return applyFrameFilter(&_snaps);
        }
        case IOCTL_KIV_ADD_ETHERTYPE_FILTER:
            if (inSize != 2)
                return EINVAL;
            if (!_bound)
                return ENOTCONN;
            _ethertypes.push_back(getLe16(input));
            return applyFrameFilter(nullptr);
        default:
            return ENOTTY;
        }
    }

    int setRingGeometry(uint32_t blockSize, uint32_t blockCount) override
    {
        if (_fd < 0)
            return EBADF;
        if (_bound)
            return EISCONN;
        if (blockSize == 0 || blockCount == 0)
            return EINVAL;
        _blockSize = blockSize;
        _blockCount = blockCount;
        return 0;
    }

    int read(char* buffer, size_t size, Completion completion) override
    {
        if (_fd < 0)
            return EBADF;
        if (!_bound)
            return ENOTCONN;
        if (_readCompletion || _batchHandler)
            return EBUSY;
        if (!buffer || size < driver_record::headerSize || !completion)
            return EINVAL;
        _readBuffer = buffer;
        _readSize = size;
        _readCompletion = std::move(completion);
        startDraining();
        return 0;
    }

    int readBatches(BatchHandler handler) override
    {
        if (_fd < 0)
            return EBADF;
        if (!_bound)
            return ENOTCONN;
        if (_readCompletion || _batchHandler)
            return EBUSY;
        if (!handler)
            return EINVAL;
        _batchHandler = std::move(handler);
        startDraining();
        return 0;
    }

    int write(const QByteArray& frame, Completion completion) override
    {
        if (_fd < 0)
            return EBADF;
        if (!_bound)
            return ENOTCONN;
        if (!_writable)
            return EACCES;
        if (!completion)
            return EINVAL;
        if (_writeQueue.empty()) {
            ssize_t n = ::send(_fd, frame.constData(), static_cast<size_t>(frame.size()), MSG_DONTWAIT);
            if (n >= 0) {
                post(std::move(completion), 0, static_cast<size_t>(n));
                return 0;
            }
            if (errno != EAGAIN && errno != ENOBUFS)
                return errno;
        }
        // The socket's send buffer is full: keep the frame until the socket can take it.
        _writeQueue.push_back({frame, std::move(completion)});
        _writeNotifier->setEnabled(true);
        return 0;
    }

    void cancelIo() override
    {
        if (_readNotifier)
            _readNotifier->setEnabled(false);
        if (_writeNotifier)
            _writeNotifier->setEnabled(false);
        _batchHandler = nullptr;
        if (_readCompletion) {
            post(std::move(_readCompletion), ECANCELED, 0);
            _readCompletion = nullptr;
            _readBuffer = nullptr;
        }
        while (!_writeQueue.empty()) {
            post(std::move(_writeQueue.front().completion), ECANCELED, 0);
            _writeQueue.pop_front();
        }
    }

    int close() override
    {
        if (_fd < 0)
            return 0;
        cancelIo();
        // Closing may happen inside a batch, which runs inside the read notifier's signal.
        for (auto* notifier : {&_readNotifier, &_writeNotifier})
            if (*notifier)
                notifier->release()->deleteLater();
        // Completions still queued die with the context.
        _context.disconnect();
        _views.clear();
        _source.reset();
        int rc = ::close(_fd) == 0 ? 0 : errno;
        _fd = -1;
        return rc;
    }

    int statistics(PacketDeviceStatistics& out) override
    {
        if (_fd < 0)
            return EBADF;
        // The version 3 layout begins with the older one; the kernel fills what its version has.
        tpacket_stats_v3 stats{};
        socklen_t len = sizeof stats;
        if (::getsockopt(_fd, SOL_PACKET, PACKET_STATISTICS, &stats, &len) != 0)
            return errno;
        // The kernel resets its counters on every read.
        _stats.packets += stats.tp_packets;
        _stats.drops += stats.tp_drops;
        out = _stats;
        return 0;
    }

private:
    struct PendingWrite {
        QByteArray frame;
        Completion completion;
    };

    // Blocks handed over per wake-up at most, so that the loop's timers and clients get their
    // turn every few milliseconds while the capture is behind.
    static constexpr unsigned maxUnitsPerWakeUp = 2;
    // Frames read from the socket without a ring: per system call, and the room for each.
    static constexpr uint32_t fallbackSlots = 32;

    int bind(const uint8_t* in, size_t inSize)
    {
        using namespace driver_record;
        if (_bound)
            return EISCONN;
        if (inSize != bindSize)
            return EINVAL;
        uint32_t nameBytes = getLe32(in + bindNameLengthOffset);
        if (nameBytes % 2 != 0 || nameBytes >= bindNameCapacity)
            return EINVAL;
        QString name;
        for (uint32_t i = 0; i < nameBytes; i += 2)
            name.append(QChar(getLe16(in + bindNameOffset + i)));
        const QString prefix = QString::fromLatin1(KIV_DRIVER_DEVICE_PREFIX);
        if (!name.startsWith(prefix, Qt::CaseInsensitive))
            return ENODEV;
        const QByteArray ifName = name.mid(prefix.size()).toLocal8Bit();
        if (ifName.isEmpty() || ifName.size() >= IFNAMSIZ)
            return ENODEV;
        unsigned index = if_nametoindex(ifName.constData());
        if (index == 0)
            return ENODEV;
        uint32_t mode = getLe32(in + bindModeOffset);
        _writable = mode == KIV_DRIVER_MODE_READ_WRITE;
        _maxFlows = getLe16(in + bindArgumentOffset);
        _loopback = isLoopback(ifName);
        _ifName = QString::fromLocal8Bit(ifName);
        setUpReceiving(ifName);

        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = static_cast<int>(index);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
            const int error = errno;
            _source.reset();
            return error;
        }
        _ifIndex = static_cast<int>(index);
        _bound = true;
        _readNotifier = std::make_unique<QSocketNotifier>(_fd, QSocketNotifier::Read);
        _readNotifier->setEnabled(false);
        QObject::connect(_readNotifier.get(), &QSocketNotifier::activated, &_context, [this] { drain(); });
        _writeNotifier = std::make_unique<QSocketNotifier>(_fd, QSocketNotifier::Write);
        _writeNotifier->setEnabled(false);
        QObject::connect(_writeNotifier.get(), &QSocketNotifier::activated, &_context, [this] { flushWrites(); });
        return 0;
    }

    // The ring, or where it cannot be had (no right to map it, a kernel without version 3, a
    // geometry the kernel refuses) the socket's own queue, made as large as the ring would be.
    void setUpReceiving(const QByteArray& ifName)
    {
        using namespace packet_ring;
        const uint32_t blockSize = _blockSize ? _blockSize : (_writable ? frameBlockSize : flowBlockSize);
        const uint32_t blockCount = _blockCount ? _blockCount : (_writable ? frameBlockCount : flowBlockCount);
        auto ring = std::make_unique<PacketRing>();
        const int error = ring->setUp(_fd, blockSize, blockCount, retireMs);
        if (error == 0) {
            _source = std::move(ring);
            return;
        }
        if (!fallbackReported.exchange(true))
            KIV_LOG(driverLogger(), Logger::warn,
                    QStringLiteral("Packet driver: no capture ring on ") + QString::fromLocal8Bit(ifName)
                        + QStringLiteral(" (") + kivStrerror(error)
                        + QStringLiteral("); frames are read from the socket instead, with more cost per frame"));
        const int queue = int(std::min<uint64_t>(uint64_t(blockSize) * blockCount, INT32_MAX));
        if (::setsockopt(_fd, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue) != 0)
            ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
        _source = std::make_unique<SocketFrameReader>(_fd, _writable ? 16384 : 2048, fallbackSlots,
                                                      linkHeaderLength(ifName));
    }

    static bool isLoopback(const QByteArray& ifName)
    {
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, ifName.constData(), static_cast<size_t>(ifName.size()));
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return false;
        bool loop = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_LOOPBACK);
        ::close(s);
        return loop;
    }

    int addFlow(const uint8_t* in, size_t inSize)
    {
        PacketFlowSelector f;
        int rc = decodeFlow(in, inSize, f);
        if (rc != 0)
            return rc;
        if (_writable)
            return EINVAL;
        if (std::any_of(_flows.begin(), _flows.end(), [&](const PacketFlowSelector& g) { return g.id == f.id; }))
            return EEXIST;
        if (_flows.size() >= _maxFlows)
            return ENOSPC;
        _flows.push_back(f);
        rc = applyFlowFilter();
        if (rc != 0)
            _flows.pop_back();
        else
            indexFlows();
        return rc;
    }

    int removeFlow(const uint8_t* in, size_t inSize)
    {
        PacketFlowSelector f;
        int rc = decodeFlow(in, inSize, f);
        if (rc != 0)
            return rc;
        auto it = std::find_if(_flows.begin(), _flows.end(), [&](const PacketFlowSelector& g) { return g.id == f.id; });
        if (it == _flows.end())
            return ENOENT;
        PacketFlowSelector removed = *it;
        _flows.erase(it);
        rc = applyFlowFilter();
        if (rc != 0) {
            _flows.push_back(removed);
            return rc;
        }
        indexFlows();
        return 0;
    }

    int decodeFlow(const uint8_t* in, size_t inSize, PacketFlowSelector& f)
    {
        using namespace driver_record;
        if (inSize != flowFilterSize || getLe32(in + flowVersionOffset) != KIV_DRIVER_VERSION)
            return EINVAL;
        if (!_bound)
            return ENOTCONN;
        f.protocol = in[flowProtocolOffset];
        f.id = getLe32(in + flowIdOffset);
        bool localV6 = false;
        bool remoteV6 = false;
        if (!readFlowAddress(in + flowLocalOffset, localV6, f.local, f.localPort)
            || !readFlowAddress(in + flowRemoteOffset, remoteV6, f.remote, f.remotePort) || localV6 != remoteV6)
            return EAFNOSUPPORT;
        f.ipv6 = localV6;
        return 0;
    }

    void indexFlows()
    {
        _flowIds.clear();
        for (const PacketFlowSelector& f : _flows) {
            FlowKey k;
            k.protocol = f.protocol;
            k.family = f.ipv6 ? 6 : 4;
            const size_t n = f.ipv6 ? 16 : 4;
            std::memcpy(k.src, f.local, n);
            std::memcpy(k.dst, f.remote, n);
            k.srcPort = f.localPort;
            k.dstPort = f.remotePort;
            _flowIds.insert(k, f.id);
            std::swap(k.src, k.dst);
            std::swap(k.srcPort, k.dstPort);
            _flowIds.insert(k, f.id);
        }
    }

    // In the kernel where the program fits its limits; beyond them the kernel keeps the packets
    // of the flows' protocols and the flows are told apart here.
    int applyFlowFilter()
    {
        std::vector<sock_filter> program = PacketFilterProgram::flows(_flows, _loopback, packet_ring::flowCaptureLength);
        if (program.empty()) {
            std::vector<uint8_t> protocols;
            for (const PacketFlowSelector& f : _flows)
                if (std::find(protocols.begin(), protocols.end(), f.protocol) == protocols.end())
                    protocols.push_back(f.protocol);
            program = PacketFilterProgram::protocols(protocols, _loopback, packet_ring::flowCaptureLength);
        }
        return setFilter(program);
    }

    int applyFrameFilter(std::vector<PacketSnapSelector>* undoSnap)
    {
        if (_writable) {
            int rc = setFilter(PacketFilterProgram::frames(_ethertypes, _snaps));
            if (rc == 0)
                return 0;
            if (undoSnap)
                undoSnap->pop_back();
            else
                _ethertypes.pop_back();
            return rc;
        }
        if (undoSnap)
            undoSnap->pop_back();
        else
            _ethertypes.pop_back();
        return EINVAL;
    }

    int addMulticast(const uint8_t* in, size_t inSize)
    {
        packet_mreq mr{};
        if (inSize == 0 || inSize > sizeof mr.mr_address)
            return EINVAL;
        if (!_bound)
            return ENOTCONN;
        mr.mr_ifindex = _ifIndex;
        mr.mr_type = PACKET_MR_MULTICAST;
        mr.mr_alen = static_cast<unsigned short>(inSize);
        std::memcpy(mr.mr_address, in, inSize);
        if (::setsockopt(_fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0)
            return errno;
        return 0;
    }

    int setFilter(const std::vector<sock_filter>& program)
    {
        if (program.empty())
            return E2BIG;
        sock_fprog prog{};
        prog.len = static_cast<unsigned short>(program.size());
        prog.filter = const_cast<sock_filter*>(program.data());
        if (::setsockopt(_fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
            return errno;
        return 0;
    }

    void startDraining()
    {
        _readNotifier->setEnabled(true);
        // What the ring already holds goes out from the event loop, never inside this call.
        QMetaObject::invokeMethod(&_context, [this] { drain(); }, Qt::QueuedConnection);
    }

    // Hands over what the capture holds: whole units as batches, or records copied into the
    // pending read's buffer. Ends with the notifier waiting for more, or stopped when nobody
    // reads.
    void drain()
    {
        if (_fd < 0)
            return;
        std::weak_ptr<int> alive = _alive;
        for (unsigned units = 0; units < maxUnitsPerWakeUp; ++units) {
            if (!_batchHandler && !_readCompletion) {
                _readNotifier->setEnabled(false);
                return;
            }
            if (_viewPos >= _views.size() && !nextUnit()) {
                noteSocketError();
                return;
            }
            if (_batchHandler) {
                // A copy: the handler may cancel, which drops the device's own.
                BatchHandler handler = _batchHandler;
                const size_t at = _viewPos;
                _viewPos = _views.size();
                if (at < _views.size())
                    handler(_views.data() + at, _views.size() - at);
                if (alive.expired() || _fd < 0)
                    return;
            } else if (!fillRead(alive)) {
                return;
            }
        }
    }

    // The next unit of frames from the ring or the socket, the last one given back first.
    bool nextUnit()
    {
        releaseUnit();
        bool malformed = false;
        if (!_source || !_source->take(_frames, malformed))
            return false;
        _unitHeld = true;
        if (malformed && !_malformedLogged) {
            _malformedLogged = true;
            log_error(QStringLiteral("Packet driver on ") + _ifName
                      + QStringLiteral(": a ring block held a frame outside its bounds; the rest of such blocks is skipped"));
        }
        buildViews();
        return true;
    }

    void releaseUnit()
    {
        if (_unitHeld && _source)
            _source->giveBack();
        _unitHeld = false;
        _views.clear();
        _viewPos = 0;
    }

    // The records of the unit's frames. Frame sockets deliver whole frames only; flow captures
    // deliver the IP packets of their filters, from the network header on.
    void buildViews()
    {
        using namespace driver_record;
        _views.clear();
        _viewPos = 0;
        for (const CapturedFrame& f : _frames) {
            const uint8_t* payload = f.link;
            size_t length = f.captured;
            uint32_t filterId = 0;
            if (_writable) {
                if (f.captured < f.wireLength) {
                    noteTruncated(f);
                    continue;
                }
            } else {
                if (f.captured < std::min(f.wireLength, packet_ring::flowCaptureLength))
                    noteTruncated(f);
                if (f.networkOffset > f.captured)
                    continue;
                payload += f.networkOffset;
                length -= f.networkOffset;
                FlowKey key;
                auto it = packetKey(payload, length, key) ? _flowIds.constFind(key) : _flowIds.constEnd();
                // Let through just before its filter went: nobody wants it any more.
                if (it == _flowIds.constEnd())
                    continue;
                filterId = it.value();
            }
            length = std::min(length, maxRecordSize - headerSize);
            PacketRecordView view;
            view.header[0] = f.seconds;
            view.header[1] = f.microseconds;
            view.header[2] = filterId;
            view.header[3] = static_cast<uint32_t>(headerSize + length) << 16;
            view.bytes = payload;
            view.length = length;
            _views.push_back(view);
        }
    }

    void noteTruncated(const CapturedFrame& f)
    {
        ++_stats.truncated;
        if (_truncationLogged)
            return;
        _truncationLogged = true;
        KIV_LOG(driverLogger(), Logger::warn,
                QStringLiteral("Packet driver on %1: a frame of %2 bytes came with %3 only; %4 (later ones are counted "
                               "without a line)")
                    .arg(_ifName)
                    .arg(f.wireLength)
                    .arg(f.captured)
                    .arg(_writable ? QStringLiteral("such frames are dropped")
                                   : QStringLiteral("its headers are read as far as they came")));
    }

    // A wake-up without frames: the interface went down or away (the kernel reports it once).
    void noteSocketError()
    {
        int error = _source ? _source->takeError() : 0;
        int pending = 0;
        socklen_t len = sizeof pending;
        if (::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending != 0)
            error = pending;
        if (error == 0)
            return;
        ++_stats.interruptions;
        if (_interruptionLogged)
            return;
        _interruptionLogged = true;
        KIV_LOG(driverLogger(), Logger::warn,
                QStringLiteral("Packet driver on ") + _ifName + QStringLiteral(": ") + kivStrerror(error)
                    + QStringLiteral("; frames sent meanwhile are lost, reading goes on when it is back (later "
                                     "interruptions are counted without a line)"));
    }

    // Copies whole records into the pending read's buffer and completes it once at least one is
    // there. False when draining has to stop: nothing there yet, or the device went.
    bool fillRead(const std::weak_ptr<int>& alive)
    {
        size_t used = 0;
        while (true) {
            if (_viewPos >= _views.size()) {
                if (!nextUnit())
                    break;
                continue;
            }
            if (!copyRecord(_views[_viewPos], used))
                break;
            ++_viewPos;
        }
        if (used == 0) {
            noteSocketError();
            return false;
        }
        Completion done = std::move(_readCompletion);
        _readCompletion = nullptr;
        _readBuffer = nullptr;
        // Last: the completion may issue the next read or close this device.
        done(0, used);
        return !alive.expired() && _fd >= 0;
    }

    // False when the record does not fit behind the records already in the buffer; a record
    // that does not fit an empty buffer is cut to its size.
    bool copyRecord(const PacketRecordView& view, size_t& used)
    {
        using namespace driver_record;
        size_t room = _readSize - used;
        size_t length = view.length;
        if (headerSize + length > room) {
            if (used > 0)
                return false;
            length = room - headerSize;
        }
        char* out = _readBuffer + used;
        putLe32(out + timeOffset, view.header[0]);
        putLe32(out + timeOffset + 4, view.header[1]);
        putLe32(out + filterIdOffset, view.header[2]);
        putLe16(out + 12, 0);
        putLe16(out + lengthOffset, static_cast<uint16_t>(headerSize + length));
        std::memcpy(out + headerSize, view.bytes, length);
        used += headerSize + length;
        return true;
    }

    void flushWrites()
    {
        while (!_writeQueue.empty()) {
            PendingWrite& w = _writeQueue.front();
            ssize_t n = ::send(_fd, w.frame.constData(), static_cast<size_t>(w.frame.size()), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == ENOBUFS))
                return;
            post(std::move(w.completion), n < 0 ? errno : 0, n < 0 ? 0 : static_cast<size_t>(n));
            _writeQueue.pop_front();
        }
        _writeNotifier->setEnabled(false);
    }

    void post(Completion completion, int error, size_t bytes)
    {
        QMetaObject::invokeMethod(
            &_context, [completion = std::move(completion), error, bytes] { completion(error, bytes); },
            Qt::QueuedConnection);
    }

    int _fd;
    bool _bound = false;
    bool _writable = false;
    bool _loopback = false;
    int _ifIndex = 0;
    QString _ifName;
    uint16_t _maxFlows = 0;
    uint32_t _blockSize = 0;
    uint32_t _blockCount = 0;

    std::vector<uint16_t> _ethertypes;
    std::vector<PacketSnapSelector> _snaps;
    std::vector<PacketFlowSelector> _flows;
    QHash<FlowKey, uint32_t> _flowIds;

    std::unique_ptr<FrameSource> _source;
    std::vector<CapturedFrame> _frames;
    std::vector<PacketRecordView> _views;
    size_t _viewPos = 0;
    bool _unitHeld = false;
    bool _truncationLogged = false;
    bool _interruptionLogged = false;
    bool _malformedLogged = false;

    BatchHandler _batchHandler;
    char* _readBuffer = nullptr;
    size_t _readSize = 0;
    Completion _readCompletion;
    std::deque<PendingWrite> _writeQueue;
    PacketDeviceStatistics _stats;

    // Expires with the device: a batch's handler may close and delete it.
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
    // Receiver of the queued completions: they go with the device.
    QObject _context;
    std::unique_ptr<QSocketNotifier> _readNotifier;
    std::unique_ptr<QSocketNotifier> _writeNotifier;
};

std::unique_ptr<PacketDevice> openAfPacketDevice(const QString& path, int& error)
{
    if (path != QLatin1String(KIV_DRIVER_DEVICE_PATH) || !driverRunning.load()) {
        error = ENOENT;
        return nullptr;
    }
    // No protocol yet: nothing is queued before the filter stands and the bind names one.
    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    error = 0;
    return std::make_unique<AfPacketDevice>(fd);
}

std::mutex& openerMutex()
{
    static std::mutex m;
    return m;
}

PacketDeviceOpener& opener()
{
    static PacketDeviceOpener o;
    return o;
}

} // namespace

std::unique_ptr<PacketDevice> openPacketDevice(const QString& path, int& error)
{
    PacketDeviceOpener current;
    {
        std::lock_guard<std::mutex> lock(openerMutex());
        current = opener();
    }
    if (current)
        return current(path, error);
    return openAfPacketDevice(path, error);
}

PacketDeviceOpener setPacketDeviceOpener(PacketDeviceOpener next)
{
    std::lock_guard<std::mutex> lock(openerMutex());
    PacketDeviceOpener previous = std::move(opener());
    opener() = std::move(next);
    return previous;
}

bool isPacketDriverRunning()
{
    return driverRunning.load();
}

} // namespace kiv
