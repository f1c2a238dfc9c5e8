#pragma once

// One request on the management socket, decoded: the caller's credentials, the common name of
// the resource and, behind them, the operation's payload.

#include "management/AuthorizationManager.h"

#include "kiv.h"
#include "tls/Credentials.h"
#include "yang/CommonName.h"

#include <QByteArray>
#include <QDataStream>
#include <QString>

#include <functional>

namespace kiv {

class ManagementRequest {
public:
    // The data-stream version of every request and answer, for the agent and the daemon alike.
    static constexpr QDataStream::Version StreamVersion = QDataStream::Qt_5_15;

    // Whether the sender of the request may claim the role it names (a refusal is logged there).
    using ClaimCheck = std::function<bool(const QString& role)>;

    // Decodes the buffer, parses the common name, checks the role's claim and its authorization
    // for the operation. Throws KivException: -3 for a buffer that does not decode (cut inside a
    // string, an odd byte count, a null role or identity) or a common name that does not parse,
    // -24 for a role its sender may not claim or that is not authorized.
    ManagementRequest(const kiv_buff_val& input, const AuthorizationManager& authorization,
                      AuthorizationManager::Operation operation, const ClaimCheck& mayClaim);
    ManagementRequest(const ManagementRequest&) = delete;
    ManagementRequest& operator=(const ManagementRequest&) = delete;

    // Stands behind the common name: the payload is what is left.
    QDataStream& stream() { return _stream; }
    const CommonName& commonName() const { return _commonName; }
    const Credentials& credentials() const { return _credentials; }
    bool isParsed() const { return _parsed; }
    bool isAuthorized() const { return _authorized; }

    // "commonName=<name> role=<role>"
    QString toString() const;

    // A request buffer: the credentials, the common name's text and the payload's bytes.
    static QByteArray encode(const Credentials& credentials, const QString& commonName,
                             const QByteArray& payload = QByteArray());

private:
    bool _parsed = false;
    bool _authorized = false;
    QByteArray _bytes;
    QDataStream _stream;
    CommonName _commonName;
    Credentials _credentials;
};

} // namespace kiv
