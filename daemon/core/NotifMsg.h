#pragma once

#include "xdr/CppXdr.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace kiv {

// One management notification on its way to the management plane's senders: never on the wire
// between processes.
struct NotifMsg {
    QUrl target; // empty: the management plane chooses the recipients
    QString moduleName;
    QString notificationName;
    QByteArray payload; // the notification as an XML document
};

// The daemon's internal parameter types of typed dispatcher calls: a type name, and no wire
// form (encoding or decoding one fails).
template <>
struct XdrTraits<NotifMsg> {
    static constexpr std::uint32_t minWire = 0;
    static void visit(CppXdr&, const char*, NotifMsg&) { throw CppXdrError(); }
    static const char* typeName()
    {
        static const char* const name = internKivTypeName("NotifMsg");
        return name;
    }
};

template <>
struct XdrTraits<QString> {
    static constexpr std::uint32_t minWire = 0;
    static void visit(CppXdr&, const char*, QString&) { throw CppXdrError(); }
    static const char* typeName()
    {
        static const char* const name = internKivTypeName("QString");
        return name;
    }
};

} // namespace kiv
