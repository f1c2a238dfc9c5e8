#pragma once

#include "l2/lldp/LldpPacket.h"

#include "kiv_records.h"

#include <QNetworkInterface>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>

namespace kiv {

class Logger;
class LowLevelSocket;

// Advertises the endpoint's LLDPDU on one interface: a fast start of frames one second apart,
// then one every msgTxInterval, never two closer than txDelay, and a shutdown frame at the end.
class LldpTransmitter : public QObject {
    Q_OBJECT
public:
    static const char groupAddress[6];
    static constexpr uint16_t etherType = 0x88CC;
    static constexpr int minimumFrame = 64;

    // appInfo: the controller's record of the applications' needs, read at every build.
    LldpTransmitter(const QNetworkInterface& interface, LowLevelSocket* socket, const kiv_app_info_impl_t* appInfo,
                    QObject* parent = nullptr);
    ~LldpTransmitter() override;

    // Rereads the settings, re-arms fast start and sends at once when the content changed.
    void reload();
    void start();
    void stop(bool sendShutdown);
    bool send(const LldpPacket& packet);

    bool isRunning() const { return _running; }
    uint32_t msgTxHold() const { return _msgTxHold; }
    uint32_t msgTxInterval() const { return _msgTxInterval; }
    uint32_t txDelay() const { return _txDelay; }
    uint32_t fastStartCount() const { return _fastStartCount; }
    uint16_t timeToLive() const;
    const LldpPacket* currentPacket() const { return _currentPacket.get(); }

public Q_SLOTS:
    void updateTimers();

private:
    using Clock = std::chrono::steady_clock;

    void readSettings();
    // The advertised packet, or null (logged) when it cannot be built.
    std::shared_ptr<LldpPacket> buildPacket() const;
    const kiv_sub_app_list_t* subApps() const { return _appInfo ? &_appInfo->sub_apps : nullptr; }

    bool _running = false;
    // Monotonic: a step of the wall clock must not hold frames back.
    Clock::time_point _lastSend;
    uint32_t _msgTxHold = 4;
    uint32_t _msgTxInterval = 30;
    uint32_t _txDelay = 2;
    uint32_t _fastStartCount = 0;
    QTimer _timer;
    QNetworkInterface _interface;
    LowLevelSocket* _socket;
    std::shared_ptr<LldpPacket> _currentPacket;
    const kiv_app_info_impl_t* _appInfo;
    Logger& _logger;
};

} // namespace kiv
