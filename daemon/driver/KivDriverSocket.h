#pragma once

#include "platform/PacketDriver.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <cstdint>
#include <memory>

// The 16-byte header of one record a driver read delivers, as four 32-bit words in the
// machine's (little-endian) order: capture seconds, capture microseconds, flow filter id, and
// two reserved bytes followed by the record length.
struct packet_t {
    uint32_t words[4] = {0, 0, 0, 0};

    uint32_t seconds() const { return words[0]; }
    uint32_t microseconds() const { return words[1]; }
    uint32_t filterId() const { return words[2]; }
    uint16_t length() const { return static_cast<uint16_t>(words[3] >> 16); }
    void setLength(uint16_t length) { words[3] = (words[3] & 0xFFFFu) | static_cast<uint32_t>(length) << 16; }
};
static_assert(sizeof(packet_t) == 16, "the header is 16 bytes");
Q_DECLARE_METATYPE(packet_t)

namespace kiv {

// An open handle on the driver's device; null is the invalid handle.
using DriverHandle = std::unique_ptr<PacketDevice>;

// Starts the driver's service: 0 when it runs, else the negated error code the service reports,
// else E_FAIL.
int startDriverService();
// Opens the device and probes it; null on failure (errno tells why).
DriverHandle openDriverDevice();
// True when the driver speaks our interface version; logs the mismatch otherwise.
bool checkDriverVersion(PacketDevice& handle);
// Service, device, version: a handle ready for binding, or null after logging why not.
DriverHandle openDriver();
// Binds the handle to a device name ("\DEVICE\" and the interface): 1, or -1 (too long a name,
// or the driver refused).
int bindDriverDevice(PacketDevice& handle, const QString& deviceName, uint32_t mode, uint16_t openArgument);
// Flow filters of a flow-capture handle (the 265-byte record): 1, or -2 / -3 on failure.
int addDriverFlowFilter(PacketDevice* handle, const QByteArray& record);
int removeDriverFlowFilter(PacketDevice* handle, const QByteArray& record);
// 1, or -7 when closing failed; the handle is invalid afterwards either way.
int closeDriverDevice(DriverHandle& handle);

// The capture ring of a driver socket: block size and number of blocks; zeros leave the
// driver's defaults.
struct RingGeometry {
    uint32_t blockSize = 0;
    uint32_t blockCount = 0;
};
// The geometry that the section's two keys give (ring and block size in KiB), the defaults for
// keys that are absent; a value out of range is logged with the value used instead.
RingGeometry readRingGeometry(const QString& section, const QString& ringKey, const QString& blockKey,
                              uint32_t defaultBlockSize, uint32_t defaultBlockCount);

// One driver handle bound to one interface, reading records in the event-loop thread. The
// subclass receives every record; frames are sent with sendPacket when opened for writing.
class KivDriverSocket {
public:
    explicit KivDriverSocket(size_t readSize);
    KivDriverSocket(const KivDriverSocket&) = delete;
    KivDriverSocket& operator=(const KivDriverSocket&) = delete;
    virtual ~KivDriverSocket();

    // Before open: the geometry of the capture ring the open sets up.
    void setRingGeometry(const RingGeometry& geometry) { _ring = geometry; }
    // Only in the event-loop thread. mode 2 reads and writes, any other mode only reads.
    bool open(const QString& interfaceName, uint32_t mode, uint16_t openArgument);
    // Records arrive in batches where the driver hands them over so, else read by read.
    bool startReading();
    // 1 queued, 0 refused, 2 refused because the handle is no longer valid.
    int sendPacket(const QByteArray& frame);
    bool addMulticastAddress(const uint8_t* bytes, size_t length);
    // oui: the 24-bit organisation id.
    bool addSnapFilter(uint16_t protocolId, uint32_t oui);
    bool addEthertypeFilter(uint16_t ethertype);
    // Returns at once: frames still being written keep the handle open (at most 3000 ms) after
    // the socket has gone.
    void close();

    PacketDevice* getHandle() const { return _handle.get(); }
    bool isOpen() const { return _handle != nullptr; }
    bool isReadOnly() const { return _readOnly; }
    int pendingWrites() const { return _pendingWrites; }
    const QString& interfaceName() const { return _interfaceName; }
    uint64_t socketId() const { return _socketId; }

protected:
    // One record: its header, the bytes behind the header and their number.
    virtual void recordReceived(const packet_t& header, const char* data, size_t length) = 0;
    // A batch of records where the capture holds them, valid during the call; by default each
    // goes to recordReceived in order, until the socket closes.
    virtual void recordsReceived(const PacketRecordView* records, size_t count);

private:
    struct Request;
    using RequestPtr = std::shared_ptr<Request>;

    bool issueRead(const RequestPtr& request);
    void parseRecords(const char* buffer, size_t bytes);
    static void readDone(const RequestPtr& request, int error, size_t bytes);
    static void writeDone(const RequestPtr& request, int error, size_t bytes);

    DriverHandle _handle;
    size_t _readSize;
    bool _closing = false;
    int _pendingWrites = 0;
    bool _readOnly = true;
    QString _interfaceName;
    uint64_t _socketId;
    RingGeometry _ring;
    // Expires with the socket: a record handler may delete its own socket.
    std::shared_ptr<int> _alive;
    // Expires when the socket closes: batches of a handle that outlives it (its writes still
    // draining) reach nobody.
    std::shared_ptr<int> _batches;
};

} // namespace kiv
