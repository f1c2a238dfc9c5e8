// The host counter files' readers: the first byte picks the file (even: /proc/net/snmp, odd:
// /proc/net/dev), the rest is its text. What a reader accepts, written out again in the file's
// own layout, reads back to the same counters.
#include "FuzzSupport.h"

#include "platform/WinIpHelper.h"

namespace {

// Heading lines put ahead of the rebuilt rows; each row written in dev() puts its received bytes
// in the first of eight receive columns and its sent bytes in the first of eight transmit columns,
// with zeros elsewhere.
const QByteArray devHeading = "Inter-|   Receive                                                |  Transmit\n"
                              " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
                              "errs drop fifo colls carrier compressed\n";

void snmp(const QByteArray& text)
{
    kiv::TcpStatistics tcp;
    QString error;
    if (!kiv::parseTcpStatistics(text, tcp, error)) {
        kivfuzz::check(!error.isEmpty(), "a refusal without a reason");
        return;
    }
    // Counters 1, 2, 3, 4, 5 give "Tcp: AttemptFails CurrEstab InSegs OutSegs RetransSegs\nTcp: 1
    // 2 3 4 5\n"; the qulonglong casts make number() print every field unsigned, whatever its
    // type.
    const QByteArray written = "Tcp: AttemptFails CurrEstab InSegs OutSegs RetransSegs\nTcp: "
                               + QByteArray::number(qulonglong(tcp.attemptFails)) + ' '
                               + QByteArray::number(qulonglong(tcp.currEstab)) + ' '
                               + QByteArray::number(qulonglong(tcp.inSegs)) + ' '
                               + QByteArray::number(qulonglong(tcp.outSegs)) + ' '
                               + QByteArray::number(qulonglong(tcp.retransSegs)) + '\n';
    kiv::TcpStatistics back;
    // Only these five counters are compared; anything else the first text held is not rebuilt.
    kivfuzz::check(kiv::parseTcpStatistics(written, back, error), "written TCP counters refused", written);
    kivfuzz::check(back.attemptFails == tcp.attemptFails && back.currEstab == tcp.currEstab
                       && back.inSegs == tcp.inSegs && back.outSegs == tcp.outSegs
                       && back.retransSegs == tcp.retransSegs,
                   "TCP counters changed", written);
}

void dev(const QByteArray& text)
{
    QList<kiv::InterfaceCounters> rows;
    QString error;
    if (!kiv::parseInterfaceCounters(text, rows, error)) {
        kivfuzz::check(!error.isEmpty(), "a refusal without a reason");
        return;
    }
    QByteArray written = devHeading;
    for (const kiv::InterfaceCounters& row : rows) {
        // The rebuilt row ends the name with ':', so a name that is empty or already holds one
        // could not be written back as the same row.
        kivfuzz::check(!row.name.isEmpty() && !row.name.contains(QLatin1Char(':')), "a row without a usable name");
        written += row.name.toLocal8Bit() + ": " + QByteArray::number(qulonglong(row.inOctets))
                   + " 0 0 0 0 0 0 0 " + QByteArray::number(qulonglong(row.outOctets)) + " 0 0 0 0 0 0 0\n";
    }
    QList<kiv::InterfaceCounters> back;
    kivfuzz::check(kiv::parseInterfaceCounters(written, back, error), "written table refused", written);
    kivfuzz::check(back.size() == rows.size(), "rows lost", written);
    // Rows are compared by index, so the reader must give them back in the order they were
    // written.
    for (int i = 0; i < rows.size(); ++i)
        kivfuzz::check(back[i].name == rows[i].name && back[i].inOctets == rows[i].inOctets
                           && back[i].outOctets == rows[i].outOctets,
                       "a row changed", written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivfuzz::quietLogs();
    kivfuzz::Input input(data, size);
    // Only the lowest bit counts: 0x03 picks /proc/net/dev, 0x04 /proc/net/snmp; an empty input
    // reads 0 and sends empty text to snmp().
    const bool isDev = input.u8() & 1;
    // A copy: the readers see exactly the input's bytes.
    const QByteArray text(input.rest().constData(), int(input.left()));
    if (isDev)
        dev(text);
    else
        snmp(text);
    return 0;
}
