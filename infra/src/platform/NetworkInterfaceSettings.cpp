/*
 * Answers link questions about a QNetworkInterface by matching its name against the adapter table
 * from getWinIpHelper. MTU and the wireless flag come from that table; the rest are fixed
 * fallbacks with ok false. A table that throws is logged and treated like an unlisted interface,
 * so the caller sees the fallback with ok false.
 */
#include "platform/NetworkInterfaceSettings.h"

#include "log/Logger.h"
#include "platform/WinIpHelper.h"

#include <exception>

namespace kiv {

namespace {

// The adapter of the interface's name, or false when the table does not list it. Throws what
// the adapter table throws.
bool findAdapter(const QNetworkInterface& interface, IFConfData& found)
{
    const QString name = interface.name();
    // The table is fetched anew on every call, and the first adapter whose name equals the
    // interface's name wins.
    for (const IFConfData& adapter : getWinIpHelper().getAdapters()) {
        if (adapter.name == name) {
            found = adapter;
            return true;
        }
    }
    return false;
}

} // namespace

QString NetworkInterfaceSettings::rawHardwareAddress(const QNetworkInterface& interface)
{
    // Every colon is dropped, so "00:1A:2B:3C:4D:5E" becomes "001A2B3C4D5E".
    return interface.hardwareAddress().remove(QLatin1Char(':'));
}

int NetworkInterfaceSettings::getMTU(const QNetworkInterface& interface, bool& ok)
{
    ok = false;
    try {
        IFConfData adapter;
        if (findAdapter(interface, adapter)) {
            ok = true;
            return adapter.mtu;
        }
    } catch (const std::exception& e) {
        log_error(QStringLiteral("Error while getting MTU for network interface: ") + QString::fromLocal8Bit(e.what()));
    }
    // Reached both when the interface is unlisted and after a logged exception; ok stays false in
    // both cases.
    return 1500;
}

bool NetworkInterfaceSettings::isWireless(const QNetworkInterface& interface, bool& ok)
{
    ok = false;
    try {
        IFConfData adapter;
        if (findAdapter(interface, adapter)) {
            ok = true;
            return adapter.type == IFConfData::Ieee80211;
        }
    } catch (const std::exception& e) {
        log_error(QStringLiteral("Error while checking whether network interface is wireless or not: ")
                  + QString::fromLocal8Bit(e.what()));
    }
    return false;
}

bool NetworkInterfaceSettings::isVlan(const QNetworkInterface&, bool& ok)
{
    ok = false;
    return false;
}

bool NetworkInterfaceSettings::getDuplex(const QNetworkInterface&, bool& ok)
{
    ok = false;
    return true;
}

std::tuple<bool, bool, bool, uint16_t, uint16_t> NetworkInterfaceSettings::getMacPhyConfStatusParams(const QNetworkInterface*)
{
    // The pointer is never read, so a null one is accepted.
    return {true, false, false, 0, 0};
}

} // namespace kiv
