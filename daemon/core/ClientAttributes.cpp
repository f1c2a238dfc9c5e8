/*
 * Stores, per session, a deep copy of what an application declared about itself and reports client
 * changes to management as notifications. Construction copies the whole record. setAttributes
 * swaps in a new attr part and sends client-updated, and destruction sends client-disconnected
 * before freeing the copy. fillClientDescriptor turns whatever the session holds into the
 * descriptor that the connected, updated and management listings share.
 */
#include "core/ClientAttributes.h"

#include "core/Notification.h"
#include "xdr/XdrRecord.h"

#include <cstring>

namespace kiv {

namespace {
QString text8(const unsigned char* text)
{
    // A null C string becomes an empty QString rather than being read.
    return text ? QString::fromUtf8(reinterpret_cast<const char*>(text)) : QString();
}
} // namespace

// Session data is stored and looked up under these keys, and fillClientDescriptor looks both up.
const QString ClientAttributes::clientDataKey = QStringLiteral("ClientAttributes");
const QString SessionCredentials::clientDataKey = QStringLiteral("SessionCredentials");

ClientAttributes::ClientAttributes(ClientSessionInfo& session, const kiv_set_client_attributes_t& record)
    : _session(session)
{
    copyXdrRecord(record, _record);
}

ClientAttributes::~ClientAttributes()
{
    // The disconnect notification is sent while the session reference and the record are still
    // intact; the copy is freed only afterwards.
    kc::ClientDisconnected notification;
    notification.setClientId(_session.getId());
    sendNotification(_session, notification);
    freeXdrRecord(_record);
}

void ClientAttributes::setAttributes(const kiv_client_attr_t& attr)
{
    // The old attr part is freed before copying so that its memory is released, while the name and
    // version in the rest of the record are kept.
    freeXdrRecord(_record.attr);
    copyXdrRecord(attr, _record.attr);
    raiseClientUpdated(_session);
}

void ClientAttributes::getAttributes(kiv_client_attr_t& attr) const
{
    // The caller receives its own deep copy and is responsible for it.
    copyXdrRecord(_record.attr, attr);
}

void fillClientDescriptor(const ClientSessionInfo& session, kc::ClientDescriptorGrouping& descriptor)
{
    descriptor.setClientId(session.getId());
    // A session without declared attributes still gets a descriptor with its ID and the
    // management-station flag.
    if (const auto* attributes = session.getData<ClientAttributes>(ClientAttributes::clientDataKey)) {
        const kiv_set_client_attributes_t& record = attributes->getRecord();
        descriptor.setClientName(text8(record.name));
        descriptor.setClientVersion(text8(record.version));
        QList<zb::PropertiesGrouping::Properties::Property> list;
        const kiv_map_t& map = record.attr.properties;
        // The items pointer is checked first, so a map with a count but no items yields no
        // properties.
        for (size_t i = 0; map.items && i < map.num_items; ++i) {
            zb::PropertiesGrouping::Properties::Property property;
            property.setKey(text8(map.items[i].key));
            property.setValue(text8(map.items[i].value));
            list.append(property);
        }
        zb::PropertiesGrouping::Properties properties;
        properties.setPropertys(list);
        kc::ClientDescriptorGrouping::ClientAttributes clientAttributes;
        clientAttributes.getPropertiesGrouping().setProperties(properties);
        descriptor.setClientAttributes(clientAttributes);
    }
    // A session counts as a management station only when SessionCredentials data is attached to
    // it.
    descriptor.setIsNMS(session.hasData(SessionCredentials::clientDataKey));
}

void raiseClientConnected(ClientSessionInfo& session)
{
    kc::ClientConnected notification;
    fillClientDescriptor(session, notification.getClientDescriptorGrouping());
    sendNotification(session, notification);
}

void raiseClientUpdated(ClientSessionInfo& session)
{
    kc::ClientUpdated notification;
    fillClientDescriptor(session, notification.getClientDescriptorGrouping());
    sendNotification(session, notification);
}

} // namespace kiv
