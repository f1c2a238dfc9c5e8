// A management station's DNS-SD announcement as the station finder hands it over: a record of any
// kind (address, URI, named instance with host and port, or none) and a TXT map of any keys and
// bytes. The input is read as: kind, extension flag, host length and bytes, port, item count,
// then per item a key (one of the keys that mean something, or raw bytes) and a value (no data,
// or length and bytes). The announcement URL is either refused or an https URL with a host and a
// port; numbers parse exactly when they are plain decimal 32-bit texts; stream URLs complete to
// URLs with a port; the station table's deep copy of the record encodes as the original does;
// and the station table takes the record (0x0802) in a daemon without an identity of its own, so
// that no probe goes out: usable announcements are answered 0 and leave nothing behind, others -3.
#include "management/NotifSubscriptionManager.h"
#include "management/StationAnnouncement.h"

#include "config/DynConf.h"

#include "FuzzSupport.h"
#include "../management/StationRecord.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

const char* const meaningfulKeys[] = {"url", "timeout", "period", "zephlane-flows", "zephlane-sessions",
                                      "kiv-presence", "URL", ""};

QByteArray bytes(kivfuzz::Input& input, int most)
{
    const int length = input.u8() % (most + 1);
    QByteArray out;
    for (int i = 0; i < length && !input.atEnd(); ++i)
        out.append(char(input.u8()));
    return out;
}

// What txtUInt must make of a value: the number when it is plain decimal within 32 bits.
// A configuration without identity, and the subscription tables of a daemon that has no sender.
kiv::NotifSubscriptionManager& stationTable()
{
    static int argc = 1;
    static char name[] = "nms_announcement_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    static QTemporaryDir dir;
    static bool configured = [] {
        QFile ini(dir.filePath(QStringLiteral("kiv.ini")));
        ini.open(QIODevice::WriteOnly);
        ini.write("[Announcement]\nheartbeat_period = 30\n");
        ini.close();
        return kiv::DynConf::init(ini.fileName(), kiv::LoggerRepository::getLogger("fuzz.conf")) == 0;
    }();
    static kiv::NotifSubscriptionManager manager(
        [](kiv::NotifSubscriptionManager*, kiv::ClientSessionInfo&, const QString&) -> kiv::NotifManagerInterface* {
            return nullptr;
        });
    (void)app;
    kivfuzz::check(configured, "the configuration of the fuzz target");
    return manager;
}

bool plainNumber(const QString& text, quint32& value)
{
    if (text.isEmpty() || text.size() > 10)
        return false;
    quint64 n = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        n = n * 10 + quint64(c.unicode() - '0');
    }
    if (n > 0xFFFFFFFFull)
        return false;
    value = quint32(n);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kivfuzz::quietLogs();
    kivfuzz::Input input(data, size);
    const int kind = input.u8() % 4;
    const bool extension = (input.u8() & 1) == 0;
    const QByteArray host = bytes(input, 64);
    const quint16 port = input.u16();
    const int count = input.u8() % 8;
    std::vector<kivtest::TxtItem> items;
    for (int i = 0; i < count && !input.atEnd(); ++i) {
        kivtest::TxtItem item;
        const uint8_t selector = input.u8();
        item.key = selector < 0x80 ? QByteArray(meaningfulKeys[selector % 8]) : bytes(input, 16);
        item.noData = (input.u8() & 3) == 0;
        if (!item.noData)
            item.value = bytes(input, 96);
        items.push_back(item);
    }
    const kivtest::StationRecord record(kind, host, port, items, extension);
    const kiv_sd_query_result& value = record.value();
    const kiv_binary_map* txt = kiv::txtProperties(value);

    const QUrl url = kiv::announcementUrl(value);
    if (!url.isEmpty()) {
        kivfuzz::check(url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()
                           && url.port() >= 0,
                       "an announcement URL is an https URL with host and port", url.toString().toUtf8());
    }
    for (const char* key : {"timeout", "period"}) {
        const QString text = kiv::txtValue(txt, QLatin1String(key));
        quint32 expected = 35;
        if (!text.isNull())
            plainNumber(text, expected);
        kivfuzz::check(kiv::txtUInt(txt, QLatin1String(key), 35) == expected, "a number as its text says",
                       text.toUtf8());
    }
    for (const char* stream : {"zephlane-flows", "zephlane-sessions"}) {
        const QString text = kiv::txtValue(txt, QLatin1String(stream));
        if (text.isNull())
            continue;
        QUrl streamUrl = text.isEmpty() ? url : QUrl(text);
        kiv::completeStationUrl(streamUrl, value);
        kivfuzz::check(!streamUrl.isValid() || streamUrl.port() >= 0, "a completed stream URL has a port", streamUrl.toString().toUtf8());
    }

    const int found = stationTable().onNMSFound(value);
    kivfuzz::check(found == (url.isEmpty() ? -3 : 0), "an announcement is refused or its probe cannot go");
    kivfuzz::check(url.isEmpty() || !stationTable().knowsStation(url), "a probe that cannot go leaves nothing");

    kiv::XdrRecord<kiv_sd_query_result> copy;
    kivfuzz::check(kiv::copyXdrRecord(value, copy.value), "a station record can be copied");
    kivfuzz::check(kiv::encodeXdr(copy.value) == kiv::encodeXdr(value), "the copy encodes as the original");
    return 0;
}
