#pragma once

#include "runtime/KivInfraExport.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <sys/socket.h>

namespace kiv {

// Device controls of the packet driver.
enum : uint32_t {
    KIV_IOCTL_PROBE = 0x12C810,
    KIV_IOCTL_GET_VERSION = 0x122000,
    IOCTL_KIV_OPEN_DEVICE = 0x12C800,
    KIV_IOCTL_ADD_FLOW_FILTER = 0x122004,
    KIV_IOCTL_REMOVE_FLOW_FILTER = 0x122008,
    IOCTL_KIV_ADD_MULTICAST_ADDR = 0x122040,
    KIV_IOCTL_ADD_SNAP_FILTER = 0x122048,
    IOCTL_KIV_ADD_ETHERTYPE_FILTER = 0x12204C
};

// Open modes of the bind record: frame sockets read and write, flow capture only reads.
enum : uint32_t { KIV_DRIVER_MODE_READ = 1, KIV_DRIVER_MODE_READ_WRITE = 2 };

constexpr uint32_t KIV_DRIVER_VERSION = 0x04010600;
// Name of the driver's service and path of its device (\\.\kivdriver).
KIV_INFRA_EXPORT extern const char* const KIV_DRIVER_SERVICE_NAME;
KIV_INFRA_EXPORT extern const char* const KIV_DRIVER_DEVICE_PATH;
// A bind names "\DEVICE\" followed by the interface name.
KIV_INFRA_EXPORT extern const char* const KIV_DRIVER_DEVICE_PREFIX;

// Wire layout of the driver's records; all numbers little-endian.
namespace driver_record {
constexpr size_t bindSize = 4106;
constexpr size_t bindModeOffset = 0;
constexpr size_t bindNameOffset = 4;
constexpr size_t bindNameCapacity = 4096; // UTF-16 units incl. the terminating zero: 2048
constexpr size_t bindNameLengthOffset = 4100;
constexpr size_t bindArgumentOffset = 4104;

constexpr size_t flowFilterSize = 265;
constexpr size_t flowVersionOffset = 0;
constexpr size_t flowProtocolOffset = 4;
constexpr size_t flowIdOffset = 5;
constexpr size_t flowLocalOffset = 9;
constexpr size_t flowRemoteOffset = 137;
constexpr size_t flowAddressSize = 128;

// Each record a read delivers: seconds and microseconds of the capture time (8 bytes), the
// matching flow filter's id (4), two reserved bytes, the record length with header (2).
constexpr size_t headerSize = 16;
constexpr size_t timeOffset = 0;
constexpr size_t filterIdOffset = 8;
constexpr size_t lengthOffset = 14;
constexpr size_t maxRecordSize = 0xFFFF;
} // namespace driver_record

// The bind record for a device name ("\DEVICE\" and the interface); empty when the name does not
// fit the record's field.
KIV_INFRA_EXPORT QByteArray buildDriverBindRecord(const QString& deviceName, uint32_t mode, uint16_t argument);
// The flow-filter record of one 5-tuple; the addresses are copied as the caller holds them.
KIV_INFRA_EXPORT QByteArray buildDriverFlowFilterRecord(uint32_t filterId, const sockaddr_storage& local,
                                                        const sockaddr_storage& remote, uint8_t protocol = 6);

// Capture counters of a bound device since it was bound.
struct PacketDeviceStatistics {
    uint64_t packets = 0;       // accepted by the filters
    uint64_t drops = 0;         // lost because the capture ring was full
    uint64_t truncated = 0;     // cut shorter than the capture keeps (frame sockets drop them)
    uint64_t interruptions = 0; // times the interface went down or away while bound
};

// One record of a batch, read where the capture holds it: the four words of its header as a
// read would deliver them (capture seconds, microseconds, the flow filter's id, then the record
// length with header in the high half-word), and the bytes behind the header. Valid only while
// the batch is handed over.
struct PacketRecordView {
    uint32_t header[4];
    const uint8_t* bytes;
    size_t length;
};

// The capture ring: blocks the kernel fills with frames and hands over whole, one batch each.
namespace packet_ring {
constexpr uint32_t minBlockSize = 4096;
constexpr uint32_t maxBlockSize = 16u << 20;
constexpr uint32_t maxRingSize = 1u << 30;
// Frame sockets see only the frames of their protocols: room for a burst of a few thousand.
constexpr uint32_t frameBlockSize = 256u << 10;
constexpr uint32_t frameBlockCount = 8;
// Flow captures keep each packet's first bytes: link, IP and TCP headers with all options.
constexpr uint32_t flowCaptureLength = 256;
// A second of a 1 Gbit/s TCP flow both ways: 81,274 full-size segments of 352 ring bytes and as
// many acknowledgements of 160: 41.6 MB. A block goes to the reader at the latest after retireMs
// however full, so small blocks: a slow flow uses them up no faster than one per retireMs.
constexpr uint32_t flowBlockSize = 256u << 10;
constexpr uint32_t flowBlockCount = 192;
// A block that is not full goes to the reader after this many milliseconds.
constexpr uint32_t retireMs = 8;
} // namespace packet_ring

// One open handle on the packet driver. Used from the thread that opened it only; completions
// run later in that thread's event loop, never inside the call that issued the request. Errors
// are errno values.
class KIV_INFRA_EXPORT PacketDevice {
public:
    // error 0 on success, ECANCELED for requests cancelled by cancelIo or close.
    using Completion = std::function<void(int error, size_t bytes)>;
    // A batch of records; the handler may close the device (then no further record is read).
    using BatchHandler = std::function<void(const PacketRecordView* records, size_t count)>;

    PacketDevice() = default;
    PacketDevice(const PacketDevice&) = delete;
    PacketDevice& operator=(const PacketDevice&) = delete;
    virtual ~PacketDevice();

    // A synchronous device control; `returned` receives the number of output bytes.
    virtual int control(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
                        size_t& returned) = 0;
    // Fills the buffer with whole records once at least one is there; one read at a time.
    virtual int read(char* buffer, size_t size, Completion completion) = 0;
    // Before the bind: the capture ring's block size and number of blocks.
    virtual int setRingGeometry(uint32_t blockSize, uint32_t blockCount);
    // In place of reads: hands the records over in batches, as they are in the capture, until
    // cancelIo or close. ENOTSUP where the device only fills buffers.
    virtual int readBatches(BatchHandler handler);
    // Sends one frame; the completion reports the bytes sent.
    virtual int write(const QByteArray& frame, Completion completion) = 0;
    // Ends the pending read and every write not yet handed to the network.
    virtual void cancelIo() = 0;
    // Cancels, then releases the handle; no completion runs afterwards.
    virtual int close() = 0;
    virtual int statistics(PacketDeviceStatistics& out);
};

using PacketDeviceOpener = std::function<std::unique_ptr<PacketDevice>(const QString& path, int& error)>;

// Opens the device at the path; null with `error` set when it does not exist, the driver's
// service does not run, or the process may not capture.
KIV_INFRA_EXPORT std::unique_ptr<PacketDevice> openPacketDevice(const QString& path, int& error);
// Replaces the opener (tests put a driver of their own in place); an empty one restores the
// built-in driver. Returns the previous one.
KIV_INFRA_EXPORT PacketDeviceOpener setPacketDeviceOpener(PacketDeviceOpener opener);

// Whether the built-in driver's service runs; started and stopped through the service manager.
KIV_INFRA_EXPORT bool isPacketDriverRunning();

} // namespace kiv
