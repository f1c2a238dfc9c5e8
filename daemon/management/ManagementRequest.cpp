#include "management/ManagementRequest.h"

#include "core/KivException.h"

#include "log/Logger.h"

#include <climits>

namespace kiv {

namespace {

void refuseCommonName(const QString& text)
{
    // A text past the longest name is shown cut: the rest says nothing more and could fill the log.
    const QString shown =
        text.size() > CommonName::MaxLength ? text.left(CommonName::MaxLength) + QStringLiteral("...") : text;
    log_error(QStringLiteral("Could not parse common name string ") + shown);
    throw KivException(KIV_ERR_INVALID_PARAMETER);
}

} // namespace

ManagementRequest::ManagementRequest(const kiv_buff_val& input, const AuthorizationManager& authorization,
                                     AuthorizationManager::Operation operation, const ClaimCheck& mayClaim)
    : _bytes(input.data && input.data_len <= size_t(INT_MAX)
                 ? QByteArray(reinterpret_cast<const char*>(input.data), int(input.data_len))
                 : QByteArray())
    , _stream(_bytes)
{
    _stream.setVersion(StreamVersion);
    QString text;
    _stream >> _credentials >> text;
    // A string cut short or with an odd byte count leaves the stream failed; the next read would
    // start inside it, so nothing read from here on means anything.
    if (_stream.status() != QDataStream::Ok || text.isNull())
        refuseCommonName(text);
    if (text.size() > CommonName::MaxLength || !_commonName.parse(text))
        refuseCommonName(text);
    _parsed = true;
    if (_credentials.getRole().isNull())
        throw KivException(KIV_ERR_INVALID_PARAMETER);
    if (!mayClaim(_credentials.getRole()))
        throw KivException(KIV_ERR_MGMT_NOT_AUTHORIZED);
    if (!authorization.isAuthorized(_credentials.getRole(), _commonName.toString(), operation))
        throw KivException(KIV_ERR_MGMT_NOT_AUTHORIZED);
    _authorized = true;
    if (_credentials.getIdentity().isNull())
        throw KivException(KIV_ERR_INVALID_PARAMETER);
}

QString ManagementRequest::toString() const
{
    return QStringLiteral("commonName=") + _commonName.toString() + QStringLiteral(" role=") + _credentials.getRole();
}

QByteArray ManagementRequest::encode(const Credentials& credentials, const QString& commonName,
                                     const QByteArray& payload)
{
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(StreamVersion);
        out << credentials << commonName;
    }
    return bytes + payload;
}

} // namespace kiv
