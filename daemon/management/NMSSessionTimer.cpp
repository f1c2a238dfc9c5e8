#include "management/NMSSessionTimer.h"

#include "management/NMSSessionManager.h"

#include "config/DynConf.h"

#include <algorithm>
#include <limits>

namespace kiv {

const QString NMSSessionTimer::clientDataKey = QStringLiteral("NMSSessionTimer");

NMSSessionTimer::NMSSessionTimer(quint32 clientId, NMSSessionManager* manager, quint32 timeout)
    : _clientId(clientId)
    , _manager(manager)
    , _timer(this)
{
    connect(&_timer, &QTimer::timeout, this, &NMSSessionTimer::onTimeOut);
    _timer.setSingleShot(true);
    const quint32 factor =
        DynConf::instance().getUInt32(QStringLiteral("Management"), QStringLiteral("__time_factor_ONLY_FOR_FTs"), 60000);
    _timer.start(intervalOf(timeout, factor));
}

void NMSSessionTimer::restart()
{
    _timer.start();
}

int NMSSessionTimer::intervalOf(quint64 units, quint32 factor)
{
    // A 32-bit product wraps, and an int one goes negative: a timer given that never fires.
    constexpr quint64 timerMax = quint64(std::numeric_limits<int>::max());
    if (factor == 0)
        return 0;
    if (units > timerMax)
        return int(timerMax);
    return int(std::min<quint64>(units * factor, timerMax));
}

void NMSSessionTimer::onTimeOut()
{
    // This object is the session's own data: the manager ends the session once this slot has
    // returned, never inside it.
    _manager->expireLater(_clientId);
}

} // namespace kiv
