/*
 * Streams a Credentials as role, identity and root URL, in that order; reading expects that same
 * order.
 */
#include "tls/Credentials.h"

namespace kiv {

const Credentials Credentials::empty;

QDataStream& operator<<(QDataStream& out, const Credentials& credentials)
{
    return out << credentials.getRole() << credentials.getIdentity() << credentials.getRootUrl();
}

QDataStream& operator>>(QDataStream& in, Credentials& credentials)
{
    QString role, identity, rootUrl;
    in >> role >> identity >> rootUrl;
    // The whole object is rebuilt, so nothing of its previous value survives the read.
    credentials = Credentials(role, identity, rootUrl);
    return in;
}

} // namespace kiv
