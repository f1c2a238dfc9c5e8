/*
 * Starts the packet driver's service, opens and version-checks its device, binds one handle per
 * socket to an interface, and runs reads and writes as asynchronous requests completed in the
 * event-loop thread. Each request is a shared Request tagged with the issuing socket's id. The
 * static registry maps each request to its socket and whether it writes, so the completion of a
 * request whose socket has closed finds no entry and is ignored. Reads arrive either as
 * driver-handed batches or as one buffer, reissued after each completion and split into records by
 * parseRecords. Closing drops the socket's reads and hands its in-flight writes, together with the
 * handle, to a WriteDrain that closes the handle when they finish or after 3000 ms.
 */
#include "driver/KivDriverSocket.h"

#include "config/DynConf.h"
#include "log/Logger.h"
#include "runtime/MainEventLoop.h"
#include "runtime/SystemError.h"
#include "platform/WindowsServiceManager.h"

#include <QCoreApplication>
#include <QHash>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kiv {

namespace {

// The E_FAIL value startDriverService returns when the service gives no usable code.
constexpr int32_t E_FAIL_CODE = static_cast<int32_t>(0x80004005u);
constexpr int flushTimeoutMs = 3000;

const int packetTypeId = qRegisterMetaType<packet_t>("packet_t");

QString errorText(int error)
{
    return kivStrerror(error);
}

// Ids start at 1 and are not reused within the process; each Request carries the id of the socket
// that issued it.
uint64_t nextSocketId()
{
    static uint64_t counter = 0;
    return ++counter;
}

// Errors that mean the handle itself is gone; sendPacket reports these as 2 rather than 0.
bool isInvalidHandleError(int error)
{
    return error == EBADF || error == ENXIO || error == ENODEV;
}

// Logs a failed write, or a short one where fewer bytes went out than the frame holds. A complete
// write logs nothing.
void logWriteResult(int error, size_t bytes, size_t frameSize)
{
    if (error != 0) {
        log_error(QStringLiteral("Failed to write to the ethernet socket: ") + errorText(error));
        return;
    }
    if (bytes != frameSize)
        log_error(QStringLiteral("Wasn't able to send the whole packet to ethernet: %1!=%2").arg(bytes).arg(frameSize));
}

} // namespace

struct KivDriverSocket::Request {
    uint64_t socketId;
    QByteArray buffer;
};

namespace {

class WriteDrain;

// Records what a pending request belongs to: its socket and whether it is a write. close uses this
// to tell writes to drain from reads to drop.
struct InFlight {
    KivDriverSocket* socket;
    bool write;
};

// Requests in flight and who waits for them; event-loop thread only.
QHash<const void*, InFlight>& registry()
{
    static QHash<const void*, InFlight> table;
    return table;
}

// Maps each write handed over at close to the drain waiting for it. writeDone looks here when the
// socket registry has no entry.
QHash<const void*, WriteDrain*>& drainRegistry()
{
    static QHash<const void*, WriteDrain*> table;
    return table;
}

// Keeps the handle of a closed socket until its last frames are written, so that closing a
// socket never has to wait for the driver.
class WriteDrain : public QObject {
public:
    // The drain is parented to the application only when built in the application's thread, so
    // application teardown can delete a drain still waiting. The single-shot timer ends the wait
    // even if some writes never complete.
    WriteDrain(DriverHandle handle, int pending)
        : QObject(QCoreApplication::instance() && QCoreApplication::instance()->thread() == QThread::currentThread()
                      ? QCoreApplication::instance()
                      : nullptr)
        , _handle(std::move(handle))
        , _pending(pending)
    {
        _timer.setSingleShot(true);
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, this, [this] {
            log_error(QStringLiteral("Cannot flush all the ethernet socket outgoing packets (timeout)"));
            finish();
        });
        _timer.start(flushTimeoutMs);
    }

    // Reached by deleteLater after finish, or by the parent's teardown. Forgetting here keeps
    // writeDone from reaching a deleted drain, and the handle is closed if finish never ran.
    ~WriteDrain() override
    {
        forget();
        if (_handle)
            closeDriverDevice(_handle);
    }

    // Each completed write counts down; the last one finishes the drain.
    void writeDone(int error, size_t bytes, size_t frameSize)
    {
        logWriteResult(error, bytes, frameSize);
        if (--_pending <= 0)
            finish();
    }

private:
    // Stops the timer and drops the remaining registry entries so late completions are ignored. It
    // then cancels queued I/O, closes the handle and schedules its own deletion.
    void finish()
    {
        _timer.stop();
        forget();
        if (_handle) {
            _handle->cancelIo();
            closeDriverDevice(_handle);
        }
        deleteLater();
    }

    void forget()
    {
        auto& drains = drainRegistry();
        for (auto it = drains.begin(); it != drains.end();)
            if (it.value() == this)
                it = drains.erase(it);
            else
                ++it;
    }

    DriverHandle _handle;
    int _pending;
    QTimer _timer;
};

} // namespace

// A missing service, or a failure without a code, gives E_FAIL. A code below 4096 comes back
// negated, e.g. 5 gives -5.
int startDriverService()
{
    std::unique_ptr<WindowsService> service = getWindowsServiceManager().getService(KIV_DRIVER_SERVICE_NAME);
    if (service && service->start())
        return 0;
    uint32_t code = service ? service->getLastError() : 0;
    if (code != 0 && code < 4096)
        return -static_cast<int>(code);
    return E_FAIL_CODE;
}

// Both the open and the probe must succeed. Either failure leaves its error in errno, which
// openDriver reads.
DriverHandle openDriverDevice()
{
    int error = 0;
    DriverHandle handle = openPacketDevice(QString::fromLatin1(KIV_DRIVER_DEVICE_PATH), error);
    if (!handle) {
        errno = error;
        return nullptr;
    }
    size_t returned = 0;
    error = handle->control(KIV_IOCTL_PROBE, nullptr, 0, nullptr, 0, returned);
    if (error != 0) {
        handle.reset();
        errno = error;
        return nullptr;
    }
    return handle;
}

bool checkDriverVersion(PacketDevice& handle)
{
    uint8_t out[4] = {};
    size_t returned = 0;
    int error = handle.control(KIV_IOCTL_GET_VERSION, nullptr, 0, out, sizeof out, returned);
    if (error != 0 || returned != 4) {
        log_error(QStringLiteral("Could not get kiv driver version"));
        return false;
    }
    // The four bytes are read little-endian, so 01 00 02 00 gives 0x00020001.
    uint32_t version = static_cast<uint32_t>(out[0]) | static_cast<uint32_t>(out[1]) << 8
        | static_cast<uint32_t>(out[2]) << 16 | static_cast<uint32_t>(out[3]) << 24;
    if (version == KIV_DRIVER_VERSION)
        return true;
    log_error(QStringLiteral("KIV daemon and driver versions mismatch (kiv: 0x%1, driver: 0x%2)")
                  .arg(KIV_DRIVER_VERSION, 0, 16)
                  .arg(version, 0, 16));
    return false;
}

DriverHandle openDriver()
{
    int rc = startDriverService();
    if (rc < 0) {
        // A negated service code is turned back positive before its text is looked up; E_FAIL is
        // passed as is.
        log_error(QStringLiteral("Kivdriver cannot be loaded: ") + errorText(rc == E_FAIL_CODE ? rc : -rc));
        return nullptr;
    }
    DriverHandle handle = openDriverDevice();
    if (!handle) {
        const int error = errno;
        // Raw layer-2 sockets are a right of their own: say which one the daemon lacks.
        const bool refused = error == EPERM || error == EACCES;
        log_error(QStringLiteral("Kivdriver cannot be open: ") + errorText(error)
                  + (refused ? QStringLiteral(" (raw layer-2 frames need root or CAP_NET_RAW)") : QString()));
        return nullptr;
    }
    // closeDriverDevice resets the handle, so a version mismatch returns null.
    if (!checkDriverVersion(*handle))
        closeDriverDevice(handle);
    return handle;
}

int bindDriverDevice(PacketDevice& handle, const QString& deviceName, uint32_t mode, uint16_t openArgument)
{
    QByteArray record = buildDriverBindRecord(deviceName, mode, openArgument);
    // An empty record means the bind record could not be built, and nothing is sent to the driver.
    if (record.isEmpty())
        return -1;
    size_t returned = 0;
    if (handle.control(IOCTL_KIV_OPEN_DEVICE, record.constData(), static_cast<size_t>(record.size()), nullptr, 0,
                       returned)
        != 0) {
        log_error(QStringLiteral("Failed to execute IOCTL_KIV_OPEN_DEVICE"));
        return -1;
    }
    return 1;
}

int addDriverFlowFilter(PacketDevice* handle, const QByteArray& record)
{
    size_t returned = 0;
    // A null handle fails the same way as a refused call.
    if (!handle
        || handle->control(KIV_IOCTL_ADD_FLOW_FILTER, record.constData(), static_cast<size_t>(record.size()), nullptr, 0,
                           returned)
            != 0)
        return -2;
    return 1;
}

int removeDriverFlowFilter(PacketDevice* handle, const QByteArray& record)
{
    size_t returned = 0;
    if (!handle
        || handle->control(KIV_IOCTL_REMOVE_FLOW_FILTER, record.constData(), static_cast<size_t>(record.size()),
                           nullptr, 0, returned)
            != 0)
        return -3;
    return 1;
}

int closeDriverDevice(DriverHandle& handle)
{
    if (!handle)
        return -7;
    int error = handle->close();
    // The handle is reset even when close reports an error.
    handle.reset();
    return error == 0 ? 1 : -7;
}

RingGeometry readRingGeometry(const QString& section, const QString& ringKey, const QString& blockKey,
                              uint32_t defaultBlockSize, uint32_t defaultBlockCount)
{
    RingGeometry geometry{defaultBlockSize, defaultBlockCount};
    // Without DynConf the defaults are returned unchecked.
    if (!DynConf::initialized())
        return geometry;
    const DynConf& conf = DynConf::instance();
    const uint32_t blockKiB = conf.getUInt32(section, blockKey, defaultBlockSize >> 10);
    const uint32_t ringKiB = conf.getUInt32(section, ringKey, uint32_t((uint64_t(defaultBlockSize) * defaultBlockCount) >> 10));
    // The kernel wants whole pages per block; powers of two waste nothing of what it allocates.
    uint32_t block = packet_ring::minBlockSize >> 10;
    while (block < blockKiB && block < (packet_ring::maxBlockSize >> 10))
        block <<= 1;
    if (block != blockKiB)
        log_error(QStringLiteral("[%1] %2 = %3 is not a power of two from %4 to %5 KiB, using %6 instead")
                      .arg(section, blockKey)
                      .arg(blockKiB)
                      .arg(packet_ring::minBlockSize >> 10)
                      .arg(packet_ring::maxBlockSize >> 10)
                      .arg(block));
    const uint64_t maxCount = (uint64_t(packet_ring::maxRingSize) >> 10) / block;
    // The count is the ring size divided by the block, rounded down, then held between 2 and what
    // the maximum ring allows. For example, 1000 KiB with 64 KiB blocks gives 15 blocks. That case
    // is logged for its 40 KiB remainder, and the ring used is 960 KiB.
    uint64_t count = ringKiB / block;
    if (count < 2 || count > maxCount || uint64_t(ringKiB) % block != 0) {
        count = std::min<uint64_t>(std::max<uint64_t>(count, 2), maxCount);
        log_error(QStringLiteral("[%1] %2 = %3 is not a multiple of its block size of at least 2 and at most %4 "
                                 "blocks, using %5 instead")
                      .arg(section, ringKey)
                      .arg(ringKiB)
                      .arg(maxCount)
                      .arg(count * block));
    }
    geometry.blockSize = block << 10;
    geometry.blockCount = uint32_t(count);
    return geometry;
}

// _alive lives exactly as long as the socket, so weak copies taken during record delivery reveal
// whether a handler deleted the socket.
KivDriverSocket::KivDriverSocket(size_t readSize)
    : _readSize(readSize)
    , _socketId(nextSocketId())
    , _alive(std::make_shared<int>(0))
{
    (void)packetTypeId;
}

KivDriverSocket::~KivDriverSocket()
{
    close();
}

bool KivDriverSocket::open(const QString& interfaceName, uint32_t mode, uint16_t openArgument)
{
    if (QThread::currentThread() != MainEventLoop::getThread()) {
        log_error(QStringLiteral("KivDriverSocket::open not called from the event loop thread"));
        return false;
    }
    // A socket that is already open is not reopened.
    if (_handle)
        return false;
    DriverHandle handle = openDriver();
    if (!handle)
        return false;
    // A zero block size leaves the driver's ring defaults. ENOTSUP is ignored silently, and other
    // errors are only logged.
    if (_ring.blockSize != 0) {
        const int error = handle->setRingGeometry(_ring.blockSize, _ring.blockCount);
        if (error != 0 && error != ENOTSUP)
            log_error(QStringLiteral("The capture ring of ") + interfaceName + QStringLiteral(" keeps its defaults: ")
                      + errorText(error));
    }
    // The device name is the driver prefix followed by the interface name. On a failed bind the
    // handle is closed and the socket stays closed.
    if (bindDriverDevice(*handle, QString::fromLatin1(KIV_DRIVER_DEVICE_PREFIX) + interfaceName, mode, openArgument)
        != 1) {
        closeDriverDevice(handle);
        return false;
    }
    _handle = std::move(handle);
    _readOnly = mode != KIV_DRIVER_MODE_READ_WRITE;
    _interfaceName = interfaceName;
    // Cleared so that a socket closed earlier can be opened again and deliver records.
    _closing = false;
    return true;
}

bool KivDriverSocket::startReading()
{
    if (_handle) {
        // A fresh token for each start. The batch callback checks it, so batches arriving after
        // close (which resets _batches) or from an earlier start are dropped.
        _batches = std::make_shared<int>(0);
        std::weak_ptr<int> token = _batches;
        const int error = _handle->readBatches([this, token](const PacketRecordView* records, size_t count) {
            if (!token.expired() && !_closing)
                recordsReceived(records, count);
        });
        if (error == 0)
            return true;
        _batches.reset();
        // ENOTSUP means the driver hands out no batches, and read-by-read reading is used instead.
        // A null handle also reaches issueRead, which fails with EBADF and closes the socket.
        if (error != ENOTSUP) {
            log_error(QStringLiteral("ReadFileEx failed on the ethernet socket ") + _interfaceName
                      + QStringLiteral(": ") + errorText(error));
            close();
            return false;
        }
    }
    auto request = std::make_shared<Request>();
    request->socketId = _socketId;
    if (!issueRead(request)) {
        close();
        return false;
    }
    return true;
}

bool KivDriverSocket::issueRead(const RequestPtr& request)
{
    // The buffer is zero-filled to _readSize before each read, and the completion lambda keeps the
    // request alive.
    request->buffer.fill('\0', static_cast<int>(_readSize));
    int error = _handle ? _handle->read(request->buffer.data(), _readSize,
                                        [request](int e, size_t n) { readDone(request, e, n); })
                        : EBADF;
    if (error != 0) {
        log_error(QStringLiteral("ReadFileEx failed on the ethernet socket ") + _interfaceName + QStringLiteral(": ")
                  + errorText(error));
        return false;
    }
    // The request is registered only after the read was accepted, so a refused read leaves no
    // entry.
    registry().insert(request.get(), {this, false});
    return true;
}

void KivDriverSocket::readDone(const RequestPtr& request, int error, size_t bytes)
{
    // No entry means close already dropped this read. Its completion is ignored, including the
    // ECANCELED produced by cancelIo.
    auto it = registry().find(request.get());
    if (it == registry().end())
        return;
    KivDriverSocket* socket = it.value().socket;
    registry().erase(it);
    if (socket->_socketId != request->socketId)
        return;
    if (error == ECANCELED)
        return;
    if (error != 0) {
        log_error(QStringLiteral("KivDriverSocket::readDone: Unknown error #%1: ").arg(error) + errorText(error));
        return;
    }
    if (socket->_closing)
        return;
    std::weak_ptr<int> alive = socket->_alive;
    socket->parseRecords(request->buffer.constData(), std::min(bytes, static_cast<size_t>(request->buffer.size())));
    // A handler may have closed or deleted the socket during parsing. Only a socket still open
    // reissues the same request, which registers it again.
    if (alive.expired() || socket->_closing || !socket->_handle)
        return;
    socket->issueRead(request);
}

void KivDriverSocket::parseRecords(const char* buffer, size_t bytes)
{
    using namespace driver_record;
    std::weak_ptr<int> alive = _alive;
    size_t offset = 0;
    // A record may carry no payload: a lone header at the end is a whole record.
    while (bytes - offset >= headerSize) {
        const auto* p = reinterpret_cast<const uint8_t*>(buffer + offset);
        // The length is little-endian, 16 bits, and includes the header. A length shorter than a
        // header, or one reaching past the data, stops parsing this buffer.
        size_t length = static_cast<size_t>(p[lengthOffset] | p[lengthOffset + 1] << 8);
        if (length < headerSize || length > bytes - offset) {
            log_error(QStringLiteral("Inconsistent length given by KivDriverSocket"));
            return;
        }
        packet_t header;
        std::memcpy(header.words, p, headerSize);
        recordReceived(header, buffer + offset + headerSize, length - headerSize);
        if (alive.expired() || _closing)
            return;
        offset += length;
    }
    // Fewer bytes than a header are left over, so they cannot form a record.
    if (offset < bytes)
        log_error(QStringLiteral("Bytes lost while receiving KivDriverSocket data: %1").arg(bytes - offset));
}

void KivDriverSocket::recordsReceived(const PacketRecordView* records, size_t count)
{
    std::weak_ptr<int> alive = _alive;
    for (size_t i = 0; i < count; ++i) {
        packet_t header;
        // Each header is copied out, so the handler gets a packet_t just as in the read path.
        std::memcpy(header.words, records[i].header, sizeof header.words);
        recordReceived(header, reinterpret_cast<const char*>(records[i].bytes), records[i].length);
        if (alive.expired() || _closing)
            return;
    }
}

int KivDriverSocket::sendPacket(const QByteArray& frame)
{
    // One line per frame: only when asked for.
    KIV_LOG(LoggerRepository::getLogger("error"), Logger::debug, QStringLiteral("KivDriverSocket::sendPacket - Called"));
    if (_readOnly) {
        log_error(QStringLiteral("Trying to write to a read only KIV socket"));
        return 0;
    }
    auto request = std::make_shared<Request>();
    request->socketId = _socketId;
    request->buffer = frame;
    // A null handle counts as EBADF, which makes sendPacket return 2.
    int error = _handle ? _handle->write(frame, [request](int e, size_t n) { writeDone(request, e, n); }) : EBADF;
    if (error != 0) {
        log_error(QStringLiteral("Failed to write to the socket: ") + errorText(error)
                  + QStringLiteral(" error: %1").arg(error));
        return isInvalidHandleError(error) ? 2 : 0;
    }
    // The write is counted and registered only when it was accepted.
    ++_pendingWrites;
    registry().insert(request.get(), {this, true});
    return 1;
}

void KivDriverSocket::writeDone(const RequestPtr& request, int error, size_t bytes)
{
    const size_t frameSize = static_cast<size_t>(request->buffer.size());
    auto it = registry().find(request.get());
    // A write missing from the socket registry is either one handed to a drain at close, which is
    // told its result, or one whose drain has already finished, which is ignored.
    if (it == registry().end()) {
        auto drain = drainRegistry().find(request.get());
        if (drain != drainRegistry().end()) {
            WriteDrain* owner = drain.value();
            drainRegistry().erase(drain);
            owner->writeDone(error, bytes, frameSize);
        }
        return;
    }
    KivDriverSocket* socket = it.value().socket;
    registry().erase(it);
    if (socket->_socketId != request->socketId)
        return;
    logWriteResult(error, bytes, frameSize);
    --socket->_pendingWrites;
}

bool KivDriverSocket::addMulticastAddress(const uint8_t* bytes, size_t length)
{
    size_t returned = 0;
    int error = _handle ? _handle->control(IOCTL_KIV_ADD_MULTICAST_ADDR, bytes, length, nullptr, 0, returned) : EBADF;
    if (error != 0) {
        log_error(QStringLiteral("IOCTL_KIV_ADD_MULTICAST_ADDR failed, error: ") + errorText(error));
        return false;
    }
    return true;
}

bool KivDriverSocket::addSnapFilter(uint16_t protocolId, uint32_t oui)
{
    // The SNAP input is five big-endian bytes: the low three bytes of oui, then protocolId. For
    // example, oui 0x00000C and id 0x2000 give 00 00 0C 20 00.
    const uint8_t in[5] = {static_cast<uint8_t>(oui >> 16), static_cast<uint8_t>(oui >> 8), static_cast<uint8_t>(oui),
                           static_cast<uint8_t>(protocolId >> 8), static_cast<uint8_t>(protocolId)};
    size_t returned = 0;
    int error = _handle ? _handle->control(KIV_IOCTL_ADD_SNAP_FILTER, in, sizeof in, nullptr, 0, returned) : EBADF;
    if (error != 0) {
        log_error(QStringLiteral("IOCTL_KIV_ADD_SNAP_FILTER failed, error: ") + errorText(error));
        return false;
    }
    return true;
}

bool KivDriverSocket::addEthertypeFilter(uint16_t ethertype)
{
    // The ethertype goes low byte first, unlike the SNAP input, so 0x88CC gives CC 88.
    const uint8_t in[2] = {static_cast<uint8_t>(ethertype), static_cast<uint8_t>(ethertype >> 8)};
    size_t returned = 0;
    int error = _handle ? _handle->control(IOCTL_KIV_ADD_ETHERTYPE_FILTER, in, sizeof in, nullptr, 0, returned) : EBADF;
    if (error != 0) {
        log_error(QStringLiteral("IOCTL_KIV_ADD_ETHERTYPE_FILTER failed, error: ") + errorText(error));
        return false;
    }
    return true;
}

void KivDriverSocket::close()
{
    // Set first, so records delivered during close are dropped; it is set even on a socket that
    // was never open.
    _closing = true;
    _batches.reset();
    if (!_handle)
        return;
    // Reads of this socket end here; its writes in flight move to a drain that closes the
    // handle once they are out.
    auto& requests = registry();
    QList<const void*> writes;
    for (auto it = requests.begin(); it != requests.end();) {
        if (it.value().socket == this) {
            if (it.value().write)
                writes.append(it.key());
            it = requests.erase(it);
        } else {
            ++it;
        }
    }
    // The socket no longer tracks the writes it handed over.
    _pendingWrites = 0;
    // With nothing being written, I/O is cancelled and the handle closed at once.
    if (writes.isEmpty()) {
        _handle->cancelIo();
        closeDriverDevice(_handle);
        return;
    }
    // The drain takes the handle, and each write is mapped to it so writeDone can count it down.
    auto* drain = new WriteDrain(std::move(_handle), writes.size());
    for (const void* request : writes)
        drainRegistry().insert(request, drain);
}

} // namespace kiv
