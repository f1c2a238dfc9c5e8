/*
 * Drives the periodic LLDP advertisement of one interface. The constructor reads and clamps the
 * [LLDP] settings and builds the first packet. start arms a single-shot timer whose timeout,
 * updateTimers, sends the current packet and re-arms itself: one second apart while the fast start
 * count lasts, then every msgTxInterval seconds. reload rebuilds the packet and, if its content
 * changed while running, fires the timer at once, though the spacing check still applies. stop
 * cancels the timer, may send a zero time to live frame, and closes the socket.
 */
#include "l2/lldp/LldpTransmitter.h"

#include "l2/EthernetHeader.h"
#include "l2/LowLevelSocket.h"
#include "l2/lldp/LldpEndpointPacket.h"
#include "l2/lldp/LldpUtil.h"

#include "config/DynConf.h"
#include "log/Logger.h"
#include "platform/NetworkInterfaceSettings.h"
#include "platform/OsInfo.h"

#include <algorithm>

namespace kiv {

const char LldpTransmitter::groupAddress[6] = {0x01, char(0x80), char(0xC2), 0x00, 0x00, 0x0E};

namespace {

// Clamps a setting into 1..max and logs the bad value: 0 becomes 1 and anything above max becomes
// max, so a msg_tx_hold of 500 with max 100 yields 100.
uint32_t inRange(const char* name, uint32_t value, uint32_t max)
{
    if (value >= 1 && value <= max)
        return value;
    log_error(QString::fromLatin1(name) + QStringLiteral(" out of range (%1)").arg(value));
    return value == 0 ? 1 : max;
}

} // namespace

LldpTransmitter::LldpTransmitter(const QNetworkInterface& interface, LowLevelSocket* socket,
                                 const kiv_app_info_impl_t* appInfo, QObject* parent)
    : QObject(parent), _timer(this), _interface(interface), _socket(socket), _appInfo(appInfo),
      _logger(LoggerRepository::getLogger("server.protocols.lldp"))
{
    readSettings();
    _currentPacket = buildPacket();
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &LldpTransmitter::updateTimers);
    // The first frame is not held back by txDelay.
    _lastSend = Clock::now() - std::chrono::seconds(_txDelay);
}

LldpTransmitter::~LldpTransmitter() = default;

uint16_t LldpTransmitter::timeToLive() const
{
    // Computed in 64 bits and capped to the 16-bit field: 30 × 4 + 1 gives 121, while the extreme
    // 3600 × 100 + 1 = 360001 is cut to 65535.
    return uint16_t(std::min<uint64_t>(uint64_t(_msgTxInterval) * _msgTxHold + 1, 65535));
}

void LldpTransmitter::readSettings()
{
    _msgTxHold = inRange("msgTxHold", lldpSettingUInt32(QStringLiteral("msg_tx_hold"), 4), 100);
    _msgTxInterval = inRange("msgTxInterval", lldpSettingUInt32(QStringLiteral("msg_tx_interval"), 30), 3600);
    // The bound depends on _msgTxInterval, so this read must follow it: an interval of 30 allows a
    // txDelay of at most 7, and an interval under 4 leaves a bound of 1.
    _txDelay = inRange("txDelay", lldpSettingUInt32(QStringLiteral("tx_delay"), 2), std::max<uint32_t>(1, _msgTxInterval / 4));
    _fastStartCount = lldpSettingUInt32(QStringLiteral("fast_start_repeat_count"), 3);
}

void LldpTransmitter::reload()
{
    readSettings();
    // Also when no packet could be built so far: the change may have mended it.
    std::shared_ptr<LldpPacket> packet = buildPacket();
    if (!packet)
        return;
    if (_currentPacket && *packet == *_currentPacket)
        return;
    KIV_LOG(_logger, LoggerBase::debug,
            QStringLiteral("Something changed in the outgoing packet, force the sending of a new packet"));
    _currentPacket = std::move(packet);
    // A zero-delay start runs updateTimers from the event loop, where the spacing check may still
    // push the frame back.
    if (_running)
        _timer.start(0);
}

std::shared_ptr<LldpPacket> LldpTransmitter::buildPacket() const
{
    try {
        auto packet = std::make_shared<LldpPacket>(_interface, timeToLive(), subApps());
        // A failure here is only logged, and the packet is still advertised without the optional
        // TLVs.
        if (!addOptionalTlvs(*packet, _interface))
            log_error(QStringLiteral("Could not add optional TLVs to LLDP packet"));
        return packet;
    } catch (const PacketError& e) {
        // The interface goes on advertising what it advertised before.
        log_error(QStringLiteral("Could not build the LLDP packet of interface <") + _interface.humanReadableName()
                  + QStringLiteral(">: ") + QString::fromUtf8(e.what()));
    } catch (const std::bad_alloc&) {
        log_error(QStringLiteral("No more memory to build the LLDP packet of interface <")
                  + _interface.humanReadableName() + QStringLiteral(">"));
    }
    return nullptr;
}

void LldpTransmitter::start()
{
    if (!_interface.isValid())
        return;
    // The first frame waits a random 0 to 999 ms. With an invalid interface no timer starts and
    // the transmitter stays not running.
    _timer.start(int(randomUInt32() % 1000));
    _running = true;
}

void LldpTransmitter::updateTimers()
{
    using std::chrono::milliseconds;
    // During fast start frames stay one second apart, and afterwards txDelay seconds apart. With
    // txDelay 2 and the last frame 500 ms ago, the timer is re-armed for 1500 ms and nothing is
    // sent.
    const int64_t gap = _fastStartCount != 0 ? 1000 : int64_t(_txDelay) * 1000;
    const int64_t elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - _lastSend).count();
    if (elapsed < gap) {
        KIV_LOG(_logger, LoggerBase::debug,
                QStringLiteral("Trying to send an LLDP packet too shortly after the previous one: delaying by %1ms")
                    .arg(gap - elapsed));
        _timer.start(int(gap - elapsed));
        return;
    }
    // With no packet built nothing is sent, yet the send time and the schedule still advance.
    if (_currentPacket)
        send(*_currentPacket);
    _lastSend = Clock::now();
    // The count is spent before the test: a count of 3 gives three frames one second apart, then
    // the regular interval.
    if (_fastStartCount != 0)
        --_fastStartCount;
    if (_fastStartCount != 0) {
        KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("Still in fastStart mode, scheduling the next send in 1s"));
        _timer.start(1000);
    } else {
        KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("Scheduling the next send in %1s").arg(_msgTxInterval));
        _timer.start(int(_msgTxInterval * 1000));
    }
}

bool LldpTransmitter::send(const LldpPacket& packet)
{
    KIV_LOG(_logger, LoggerBase::debug,
            QStringLiteral("Sending an LLDP packet from <") + _interface.humanReadableName() + QStringLiteral(">"));
    EthernetHeader header;
    // The same six octets as groupAddress, held as one integer.
    header.destination = 0x0180C200000EULL;
    header.source = NetworkInterfaceSettings::rawHardwareAddress(_interface).toULongLong(nullptr, 16);
    header.lengthOrType = etherType;
    PacketEncoder encoder;
    try {
        header.handle(encoder);
    } catch (const PacketError& e) {
        log_error(QStringLiteral("Invalid LLDP packet content (") + QString::fromUtf8(e.what())
                  + QStringLiteral(") while trying to encode its header: ") + [&header] {
                        QString text;
                        QTextStream out(&text);
                        out << header;
                        out.flush();
                        return LogText::keepLines(text);
                    }());
        return false;
    }
    try {
        packet.encode(encoder);
    } catch (const PacketError& e) {
        log_error(QStringLiteral("Invalid LLDP packet content while trying to encode its content: ")
                  + QString::fromUtf8(e.what()));
        return false;
    }
    QByteArray& frame = encoder.getBuffer();
    // Short frames are padded with zero bytes up to minimumFrame, so a 50-byte encoding gets 14
    // more.
    if (frame.size() < minimumFrame)
        frame.append(QByteArray(minimumFrame - frame.size(), '\0'));
    if (!_socket || !_socket->SendPacket(frame)) {
        log_error(QStringLiteral("LldpTransmit could not send packet ") + QString::fromLatin1(frame.toHex()));
        return false;
    }
    return true;
}

void LldpTransmitter::stop(bool sendShutdown)
{
    _running = false;
    _timer.stop();
    // QNetworkInterface is a snapshot, so it is looked up again by name. The shutdown frame goes
    // out only if the interface still exists and is up and running.
    _interface = QNetworkInterface::interfaceFromName(_interface.name());
    const auto flags = _interface.flags();
    if (sendShutdown && _interface.isValid() && flags.testFlag(QNetworkInterface::IsUp)
        && flags.testFlag(QNetworkInterface::IsRunning)) {
        KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("Sending an LLDP shutdown packet"));
        try {
            // Built directly with a time to live of 0, without the optional TLVs buildPacket adds,
            // so a construction error is caught here; send catches its own encoding errors.
            send(LldpPacket(_interface, 0, subApps()));
        } catch (const PacketError& e) {
            log_error(QStringLiteral("Could not build the LLDP shutdown packet: ") + QString::fromUtf8(e.what()));
        }
    }
    if (_socket)
        _socket->close();
}

} // namespace kiv
