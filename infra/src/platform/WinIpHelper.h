#pragma once

#include "runtime/KivInfraExport.h"
#include "platform/IFConfData.h"

#include <QList>

namespace kiv {

// The replaceable interface to the host's adapter table.
class KIV_INFRA_EXPORT WinIpHelper {
public:
    WinIpHelper() = default;
    WinIpHelper(const WinIpHelper&) = default;
    WinIpHelper& operator=(const WinIpHelper&) = default;
    virtual ~WinIpHelper();

    // The whole adapter table, read afresh on every call. Throws std::runtime_error with the
    // system's text when the table cannot be read.
    virtual QList<IFConfData> getAdapters() = 0;
    // How often, in milliseconds, a poller of the table should read it again.
    virtual int getPollInterval() = 0;
};

// The process-wide implementation over the host's interface list.
KIV_INFRA_EXPORT WinIpHelper& getWinIpHelper();

} // namespace kiv
