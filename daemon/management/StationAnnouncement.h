#pragma once

// What a management station's DNS-SD announcement says: the TXT record's values and the
// station's announcement URL.

#include "kiv.h"

#include <QString>
#include <QUrl>

namespace kiv {

// The record's TXT properties; null for a record without them.
const kiv_binary_map* txtProperties(const kiv_sd_query_result& record);

// The value of the first item with exactly this key, as UTF-8 text: null when there is none,
// empty (not null) for an item without data.
QString txtValue(const kiv_binary_map* properties, const QString& key);

// The key's value as an unsigned decimal 32-bit number; the default when the key is absent, and,
// with an error line, when the value is no such number (signs, blanks and empty values included).
quint32 txtUInt(const kiv_binary_map* properties, const QString& key, quint32 def);

// A URL without scheme takes https and the host and port of a named-instance record; a URL
// without port then takes 443.
void completeStationUrl(QUrl& url, const kiv_sd_query_result& record);

// The completed https URL of the record's "url" value; empty, with a warning, when there is no
// usable one.
QUrl announcementUrl(const kiv_sd_query_result& record);

} // namespace kiv
