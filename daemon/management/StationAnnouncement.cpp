/*
 * Reads what a management station's DNS-SD result offers. txtValue finds a TXT item by its exact
 * key, and txtUInt accepts its value only as plain decimal digits. announcementUrl takes the "url"
 * item, completes it from the record's named instance, and accepts only an absolute https URL that
 * has a host.
 */
#include "management/StationAnnouncement.h"

#include "log/Logger.h"

#include <cstring>

namespace kiv {

namespace {

Logger& notificationLogger()
{
    return LoggerRepository::getLogger("server.services.notification");
}

bool sameKey(const unsigned char* itemKey, const QByteArray& key)
{
    // An item without a key never matches. strcmp needs the item key to be null-terminated, while
    // the QByteArray side always is.
    return itemKey && std::strcmp(reinterpret_cast<const char*>(itemKey), key.constData()) == 0;
}

} // namespace

const kiv_binary_map* txtProperties(const kiv_sd_query_result& record)
{
    return record.extension ? &record.extension->properties : nullptr;
}

QString txtValue(const kiv_binary_map* properties, const QString& key)
{
    // A null QString means no such item, which txtUInt turns into its default.
    if (!properties || !properties->items)
        return QString();
    const QByteArray utf8 = key.toUtf8();
    for (size_t i = 0; i < properties->num_items; ++i) {
        const kiv_binary_map_item& item = properties->items[i];
        if (!sameKey(item.key, utf8))
            continue;
        // An empty but non-null string lets callers tell an item without data apart from a missing
        // item.
        if (!item.value.data || item.value.data_len == 0)
            return QStringLiteral("");
        return QString::fromUtf8(reinterpret_cast<const char*>(item.value.data), int(item.value.data_len));
    }
    return QString();
}

quint32 txtUInt(const kiv_binary_map* properties, const QString& key, quint32 def)
{
    const QString text = txtValue(properties, key);
    if (text.isNull())
        return def;
    // Digits only: toUInt alone would take a leading "+" and surrounding blanks.
    bool ok = !text.isEmpty();
    for (const QChar c : text)
        ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    // Example: "42" gives 42. "+42", " 42" and "" fail the digit check, and "4294967296" passes it
    // but fails toUInt; all of these log and return def.
    const quint32 value = ok ? text.toUInt(&ok, 10) : 0;
    if (ok)
        return value;
    log_error(QStringLiteral("Cannot parse map entry '") + key + QStringLiteral("' as uint32_t: ") + text);
    return def;
}

void completeStationUrl(QUrl& url, const kiv_sd_query_result& record)
{
    if (url.scheme().isEmpty()) {
        const kiv_sd_netres_id& id = record.net_res;
        // Only a type 2 identifier with a named instance supplies scheme, host and port. Any other
        // record keeps the URL without a scheme, and announcementUrl then refuses it.
        if (id.type == 2 && id.u.named_instance) {
            url.setScheme(QStringLiteral("https"));
            url.setHost(QString::fromUtf8(reinterpret_cast<const char*>(id.u.named_instance->host_name)));
            url.setPort(id.u.named_instance->port);
        } else {
            log_error(QStringLiteral("Unexpected network identifier type: ") + QString::number(id.type));
        }
    }
    if (url.port() == -1)
        url.setPort(443);
}

QUrl announcementUrl(const kiv_sd_query_result& record)
{
    Logger& logger = notificationLogger();
    const QString value = txtValue(txtProperties(record), QStringLiteral("url"));
    if (value.isNull()) {
        KIV_LOG(logger, Logger::warn, QStringLiteral("Discovered NMS is missing the URL in the TXT record"));
        return QUrl();
    }
    QUrl url(value);
    completeStationUrl(url, record);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) {
        KIV_LOG(logger, Logger::warn, QStringLiteral("Invalid announcement url received from the NMS ") + url.toString());
        return QUrl();
    }
    // An explicit http URL keeps its scheme through completion and is refused here.
    if (url.scheme() != QLatin1String("https")) {
        KIV_LOG(logger, Logger::warn,
                QStringLiteral("Invalid announcement (only https supported) url received from the NMS ") + url.toString());
        return QUrl();
    }
    return url;
}

} // namespace kiv
