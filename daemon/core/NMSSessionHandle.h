#pragma once

#include "core/Handle.h"

#include "runtime/ClientSessionInfo.h"

#include <QString>

namespace kiv {

// The media session a management station works in (session data "nmsSession"). The session
// itself lives in the station's session table and goes with the station's client session; this
// object only names it.
class NMSSessionHandle : public ClientSessionData {
public:
    static const QString clientDataKey;

    // Creates the media session for the station (its per-client session limit applies); on a
    // refusal the error is logged and the handle stays 0.
    explicit NMSSessionHandle(ClientSessionInfo& station);

    virtual bool isNull() const { return _handle == 0; }
    Handle getHandle() const { return _handle; }

private:
    Handle _handle = 0;
};

// The station's media-session handle object, or null for a session that is no station's.
NMSSessionHandle* getNMSSessionHandle(const ClientSessionInfo& session);

} // namespace kiv
