/*
 * Holds a session's role, identity and root URL as three plain strings, with a shared empty
 * instance. The stream operators write and read the three strings in a fixed order.
 */
#pragma once

#include "runtime/KivInfraExport.h"

#include <QDataStream>
#include <QString>

namespace kiv {

// The credentials of a management station's session.
class KIV_INFRA_EXPORT Credentials {
public:
    Credentials() = default;
    Credentials(const QString& role, const QString& identity, const QString& rootUrl)
        : role(role), identity(identity), rootUrl(rootUrl)
    {
    }

    // Default-constructed, so all three strings are empty and isEmpty() is true.
    static const Credentials empty;

    // Emptiness rests on the role alone: credentials with an identity or URL but no role still
    // count as empty.
    bool isEmpty() const { return role.isEmpty(); }

    const QString& getRole() const { return role; }
    void setRole(const QString& value) { role = value; }
    const QString& getIdentity() const { return identity; }
    void setIdentity(const QString& value) { identity = value; }
    const QString& getRootUrl() const { return rootUrl; }
    void setRootUrl(const QString& value) { rootUrl = value; }

private:
    QString role;
    QString identity;
    QString rootUrl;
};

KIV_INFRA_EXPORT QDataStream& operator<<(QDataStream& out, const Credentials& credentials);
KIV_INFRA_EXPORT QDataStream& operator>>(QDataStream& in, Credentials& credentials);

} // namespace kiv
