/*
 * Sends presence announcements for one station URL. The record is built once from the period and
 * session, and each announce refreshes its notification base and management addresses, writes it
 * as XML and queues it through the owner on the presence stream. A timer repeats the announcement
 * every period. A change in network interfaces triggers an early announcement only while the timer
 * runs and the addresses differ from those last sent.
 */
#include "management/PresenceNotifier.h"

#include "management/KivPresence.h"
#include "management/NMSSessionTimer.h"

#include "core/Notification.h"

#include "config/DynConf.h"
#include "yang/YangXml.h"

#include <exception>

namespace kiv {

namespace {

// The presence stream is named after the presence YANG module.
const QString presenceStream = kp::moduleName;

} // namespace

PresenceNotifier::PresenceNotifier(const QUrl& url, quint64 period, const ClientSessionInfo* session,
                                   PresenceOwner* owner)
    : _logger(LoggerRepository::getLogger("server.services.announcement"))
    , _url(url)
    , _timeFactor(DynConf::instance().getUInt32(QStringLiteral("Management"),
                                                QStringLiteral("__time_factor_ONLY_FOR_FTs"), 60000))
    , _period(period)
    , _owner(owner)
    , _session(session)
    , _record(buildKivPresent(period, session))
{
    connect(&_timer, &QTimer::timeout, this, &PresenceNotifier::onTimeout);
    // The timer is already running during the first announcement, so an interface change right
    // after it is not ignored.
    startTimer();
    announce();
    connectNetworkInterfaceChanged(this,
                                   SLOT(networkInterfaceChangedSlot(NetworkInterfaceNotifier::EventType, QString)));
}

PresenceNotifier::~PresenceNotifier() = default;

void PresenceNotifier::startTimer()
{
    // A period taken from the network may be far beyond what a timer counts: held to its range.
    _timer.start(NMSSessionTimer::intervalOf(_period, _timeFactor));
}

void PresenceNotifier::announce()
{
    setNotificationBase(0, _record.getNotificationBaseGrouping());
    // The addresses stored here are the ones networkInterfaceChangedSlot compares against later.
    _record.getManagementAddressesGrouping().setManagementAddresses(buildManagementAddresses());
    QByteArray xml;
    try {
        xml = yang2xml(kp::KivPresent::namespaceUri, kp::KivPresent::name.toLatin1().constData(), _record);
    } catch (const std::exception& e) {
        log_error(QStringLiteral("Cannot write the presence notification: ") + QString::fromUtf8(e.what()));
        return;
    }
    _owner->sendTo(_url, presenceStream, xml);
}

void PresenceNotifier::restart()
{
    startTimer();
    announce();
}

void PresenceNotifier::onTimeout()
{
    announce();
}

void PresenceNotifier::networkInterfaceChangedSlot(NetworkInterfaceNotifier::EventType, const QString& netifName)
{
    // A stopped notifier ignores changes; restart sends fresh addresses anyway.
    if (!_timer.isActive())
        return;
    if (buildManagementAddresses() == _record.getManagementAddressesGrouping().getManagementAddresses())
        return;
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("Changes detected in the reachability (netif=") + netifName + QLatin1Char(')'));
    announce();
    // The timer restarts after the early announcement, so the next periodic one comes a full
    // period later.
    startTimer();
}

} // namespace kiv
