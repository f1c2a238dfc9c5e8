/*
 * Gives a management station a media session of its own when the handle object is built, and finds
 * that object in a client session's data.
 */
#include "core/NMSSessionHandle.h"

#include "core/MediaSession.h"

#include "log/Logger.h"

namespace kiv {

const QString NMSSessionHandle::clientDataKey = QStringLiteral("nmsSession");

NMSSessionHandle::NMSSessionHandle(ClientSessionInfo& station)
{
    // Value-initialised attributes, passed through the same size check as any other session.
    const kiv_session_attr_t noAttributes{};
    const int result = MediaSession::create(station, noAttributes, _handle);
    if (result < 0) {
        // Keeps isNull() true after any refusal, whatever create left in the handle.
        _handle = 0;
        log_error(QStringLiteral("Failed to create a media session") + QString::number(result));
    }
}

NMSSessionHandle* getNMSSessionHandle(const ClientSessionInfo& session)
{
    return session.getData<NMSSessionHandle>(NMSSessionHandle::clientDataKey);
}

} // namespace kiv
