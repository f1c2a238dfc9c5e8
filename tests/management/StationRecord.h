#pragma once

// Discovery records of management stations for tests and the fuzz target: a named instance or
// another kind of network resource, and TXT items with their bytes.

#include "capi/KivUtil.h"
#include "xdr/XdrRecord.h"
#include "kiv.h"

#include <QByteArray>
#include <QString>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace kivtest {

struct TxtItem {
    QByteArray key;
    QByteArray value;
    bool noData = false;
};

// kind: 0 an address, 1 a URI, 2 a named instance (with host and port), 3 a named instance
// left out. Without an extension the record has no TXT properties.
inline void fillStationRecord(kiv_sd_query_result& record, int kind, const QByteArray& host, quint16 port,
                              const std::vector<TxtItem>& items, bool extension = true)
{
    kiv::xdrZero(record);
    record.net_res.type = uint32_t(kind == 3 ? 2 : kind);
    if (kind == 1)
        record.net_res.u.uri = kiv::cppstrduputf8(QStringLiteral("https://uri.example/x"), false);
    if (kind == 2) {
        auto* instance = static_cast<kiv_sd_netres_named_instance*>(std::calloc(1, sizeof(kiv_sd_netres_named_instance)));
        instance->name = kiv::cppstrduputf8(QStringLiteral("station"), false);
        instance->host_name = static_cast<unsigned char*>(std::calloc(size_t(host.size()) + 1, 1));
        std::memcpy(instance->host_name, host.constData(), size_t(host.size()));
        instance->port = port;
        record.net_res.u.named_instance = instance;
    }
    if (!extension)
        return;
    record.extension = static_cast<kiv_sd_query_result_ext*>(std::calloc(1, sizeof(kiv_sd_query_result_ext)));
    kiv_binary_map& map = record.extension->properties;
    if (items.empty())
        return;
    map.items = static_cast<kiv_binary_map_item*>(std::calloc(items.size(), sizeof(kiv_binary_map_item)));
    map.num_items = items.size();
    for (size_t i = 0; i < items.size(); ++i) {
        map.items[i].key = static_cast<unsigned char*>(std::calloc(size_t(items[i].key.size()) + 1, 1));
        std::memcpy(map.items[i].key, items[i].key.constData(), size_t(items[i].key.size()));
        if (items[i].noData)
            continue;
        map.items[i].value.data = static_cast<unsigned char*>(std::malloc(size_t(items[i].value.size()) + 1));
        std::memcpy(map.items[i].value.data, items[i].value.constData(), size_t(items[i].value.size()));
        map.items[i].value.data_len = size_t(items[i].value.size());
    }
}

// Owns one record.
class StationRecord {
public:
    StationRecord(int kind, const QByteArray& host, quint16 port, const std::vector<TxtItem>& items,
                  bool extension = true)
    {
        fillStationRecord(_record.value, kind, host, port, items, extension);
    }
    const kiv_sd_query_result& value() const { return _record.value; }

private:
    kiv::XdrRecord<kiv_sd_query_result> _record;
};

} // namespace kivtest
