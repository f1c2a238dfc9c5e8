/*
 * Measures TCP flows by capturing their packets. Each flow added through addfilter gets a fresh
 * id, a TcpEngine, and a driver flow filter on the adapter that owns the flow's source address.
 * Captured packets arrive either in batches through processBatch or one at a time through the
 * slot, and each is routed by filter id to that flow's engine. getStatistics then turns each
 * engine's counters into one sample per 5-tuple for the time since the previous collection,
 * flagging adapters whose capture dropped packets. removeTcpFilter undoes a filter, locating it by
 * its 5-tuple.
 */
#include "monitoring/StatGenerator.h"

#include "monitoring/MonitoringRoom.h"

#include "core/Flow.h"
#include "core/FlowTupleEntry.h"

#include "platform/PacketDriver.h"
#include "platform/TimeUtils.h"
#include "xdr/VmStatistics.h"

#include <cstring>
#include <exception>
#include <new>

namespace kiv {

namespace {

// The flow-table size comes from the VM settings (default 10) and is clamped to 16 bits. For
// example, 70000 becomes 65535.
std::uint16_t maxFlowsSetting()
{
    const quint32 v = readSetting(QStringLiteral("VM"), QStringLiteral("windriver.maxflows"), 10);
    return static_cast<std::uint16_t>(v > 0xFFFF ? 0xFFFF : v);
}

} // namespace

// The system timer's resolution needs no raising here: Linux timers are fine-grained already.
StatGenerator::StatGenerator(WinIpHelper& ipHelper, QObject* parent)
    : QObject(parent)
    , _logger(LoggerRepository::getLogger("server.services.session"))
    , _ipHelper(ipHelper)
    , _driver(KIV_DRIVER_MODE_READ, maxFlowsSetting())
{
    // Packets reach the engines in batches, where the capture holds them: a copy and a queued
    // signal per packet would not keep pace with a busy adapter.
    _driver.setBatchConsumer([this](const PacketRecordView* records, std::size_t count) { processBatch(records, count); });
    _driver.setRingGeometry(readRingGeometry(QStringLiteral("VM"), QStringLiteral("windriver.ring_size_kb"),
                                             QStringLiteral("windriver.block_size_kb"), packet_ring::flowBlockSize,
                                             packet_ring::flowBlockCount));
}

// The driver interface goes last and closes its sockets; filters still installed go with them.
StatGenerator::~StatGenerator()
{
    // The entries, and with them their engines, are destroyed here in the destructor body, before
    // any member is destroyed.
    _filters.clear();
}

int StatGenerator::addfilter(const Flow& flow)
{
    return addfilter(flow.getFiveTuple(), flow.getEntry().getAttributes().vm_type);
}

int StatGenerator::addfilter(const FiveTuple& tuple, int acquisitionType)
{
    if (acquisitionType != KIV_FLOW_TCP_RAW) {
        log_error(QStringLiteral("Cannot add a TCP filter on a non TCP acquisition type: ")
                  + QString::number(acquisitionType));
        return NotTcp;
    }
    // The capacity is the flow count the driver was opened with, so at most that many filters
    // exist at once.
    if (_filters.size() >= _driver.getOpenArgument()) {
        log_error(QStringLiteral("Cannot add a TCP filter: maximum number of filters reached"));
        return TableFull;
    }
    for (const auto& f : _filters) {
        if (f.second->tuple == tuple) {
            log_error(QStringLiteral("Cannot add a filter: 5 tuple already filtered"));
            return AlreadyFiltered;
        }
    }
    // The id is taken before allocation and installation, so a failed attempt still consumes a
    // number. Ids therefore increase without reuse until the 32-bit counter wraps.
    const std::uint32_t id = ++_lastFilterId;
    // An engine that cannot be had refuses its flow; the daemon goes on.
    std::unique_ptr<Entry> entry(new (std::nothrow) Entry);
    if (entry)
        entry->engine.reset(new (std::nothrow) TcpEngine(tuple.getSource()));
    if (!entry || !entry->engine || !entry->engine->ok()) {
        log_error(QStringLiteral("Cannot add a TCP filter: No more memory"));
        return NoMemory;
    }
    entry->id = id;
    entry->tuple = tuple;
    // The first interval starts when the filter is added, so the first sample covers the time from
    // here to the next collection.
    entry->intervalStart = TimeUtils::getSystemTime();
    // The entry joins _filters only after the driver accepted it. On any failure the unique_ptr
    // frees the engine and nothing is left behind.
    const int r = install(*entry);
    if (r != Success)
        return r;
    _filters.emplace(id, std::move(entry));
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("StatGenerator::addfilter() SUCCESS"));
    return Success;
}

int StatGenerator::install(Entry& entry)
{
    // The driver record pairs the filter id with both endpoints. removeTcpFilter rebuilds the same
    // record to remove the same filter.
    const QByteArray record = buildDriverFlowFilterRecord(entry.id, entry.tuple.getSource(), entry.tuple.getDestination());
    const QHostAddress local = entry.tuple.getSourceAddress();
    QString name;
    try {
        // The first adapter carrying the flow's local address wins. If listing adapters throws,
        // the error is logged and the lookup falls through to NoAdapter.
        for (const IFConfData& adapter : _ipHelper.getAdapters()) {
            for (const QNetworkAddressEntry& address : adapter.addresses) {
                if (address.ip() == local) {
                    name = adapter.name;
                    break;
                }
            }
            if (!name.isEmpty())
                break;
        }
    } catch (const std::exception& e) {
        log_error(QString::fromLocal8Bit(e.what()));
    }
    if (name.isEmpty()) {
        log_error(QStringLiteral("Cannot add a filter: interface for local address ") + local.toString()
                  + QStringLiteral(" not found"));
        return NoAdapter;
    }
    // The adapter's capture socket is opened on first use and shared by later filters on the same
    // adapter.
    KivDriverSocket* socket = _driver.getOrOpenSocket(name);
    if (!socket) {
        log_error(QStringLiteral("Cannot add a filter: kernel refused to add the NIC ") + name);
        return DriverRefused;
    }
    if (addDriverFlowFilter(socket->getHandle(), record) != 1) {
        log_error(QStringLiteral("Cannot add a filter: kernel refused to add the filter to the NIC ") + name);
        return DriverRefused;
    }
    // The adapter name is recorded only on success. Removal and drop accounting later use it to
    // find the socket.
    entry.interfaceName = name;
    return Success;
}

int StatGenerator::removeTcpFilter(const Flow& flow)
{
    return removeTcpFilter(flow.getFiveTuple());
}

int StatGenerator::removeTcpFilter(const FiveTuple& tuple)
{
    // _filters is keyed by id, so finding a tuple is a linear scan.
    auto it = _filters.begin();
    while (it != _filters.end() && !(it->second->tuple == tuple))
        ++it;
    if (it == _filters.end())
        return NoFilter;
    const Entry& entry = *it->second;
    const QString interfaceName = entry.interfaceName;
    const QByteArray record = buildDriverFlowFilterRecord(entry.id, entry.tuple.getSource(), entry.tuple.getDestination());
    // Only an already open socket is used; removal never opens one.
    KivDriverSocket* socket = _driver.getSocket(interfaceName);
    const bool removed = socket && removeDriverFlowFilter(socket->getHandle(), record) == 1;
    // The entry goes either way: kept, it would hold a slot of the table and its 5-tuple forever
    // once the adapter is gone. Packets still tagged with its id are dropped as unknown.
    _filters.erase(it);
    if (!removed) {
        log_error(QStringLiteral("Cannot remove a filter: kernel refused to remove the filter from the NIC ")
                  + interfaceName + QStringLiteral("; the filter is dropped"));
        return DriverRefused;
    }
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("StatGenerator::removeTcpFilter() SUCCESS"));
    return Success;
}

void StatGenerator::processPacketSlot(const packet_t& header, const QByteArray& bytes)
{
    // Packets whose id matches no entry, such as those of a filter already removed, are ignored.
    auto it = _filters.find(header.filterId());
    if (it == _filters.end())
        return;
    it->second->engine->processPacket(header, bytes);
}

void StatGenerator::processBatch(const PacketRecordView* records, std::size_t count)
{
    // A batch mostly holds runs of one flow's packets: its entry is looked up once per run.
    std::uint32_t lastId = 0;
    TcpEngine* engine = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const PacketRecordView& r = records[i];
        // The map is searched again only when the id changes or no engine is cached, so a run of
        // packets with one id costs a single lookup.
        if (!engine || r.header[2] != lastId) {
            lastId = r.header[2];
            auto it = _filters.find(lastId);
            engine = it == _filters.end() ? nullptr : it->second->engine.get();
            if (!engine)
                continue;
        }
        packet_t header;
        std::memcpy(header.words, r.header, sizeof header.words);
        // The header stores a 16-bit length, so larger record lengths are clamped. For example,
        // 70000 is stored as 65535.
        header.setLength(static_cast<std::uint16_t>(r.length > 0xFFFF ? 0xFFFF : r.length));
        engine->processPacket(header, r.bytes);
    }
}

std::uint64_t StatGenerator::newDrops(const QString& interfaceName)
{
    KivDriverSocket* socket = _driver.getSocket(interfaceName);
    PacketDeviceStatistics stats;
    // A missing socket or failed statistics read counts as no drops and leaves the stored counter
    // unchanged.
    if (!socket || !socket->getHandle() || socket->getHandle()->statistics(stats) != 0)
        return 0;
    std::uint64_t& seen = _drops[interfaceName];
    // The difference from the count seen last time is reported. A counter that went backwards is
    // taken as restarted, so its whole value is new: seen 100, now 130 gives 30, then 20 gives 20.
    const std::uint64_t fresh = stats.drops >= seen ? stats.drops - seen : stats.drops;
    seen = stats.drops;
    return fresh;
}

int StatGenerator::getStatistics(SampleMap& out)
{
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("StatGenerator:getStatistics() SUCCESS"));
    out.clear();
    // Each adapter's drops are read once per collection, before its samples are made.
    std::map<QString, std::uint64_t> drops;
    // Each newDrops call advances the stored counter, so it is called once per adapter and the
    // result is shared by all filters on it. A second call in the same collection would return 0.
    for (const auto& f : _filters) {
        const QString& name = f.second->interfaceName;
        if (drops.count(name) == 0) {
            drops[name] = newDrops(name);
            if (drops[name] > 0)
                KIV_LOG(_logger, LoggerBase::warn,
                        QStringLiteral("StatGenerator: the capture on ") + name + QStringLiteral(" dropped ")
                            + QString::number(drops[name])
                            + QStringLiteral(" packets since the last collection; its samples lose confidence"));
        }
    }
    for (const auto& f : _filters) {
        Entry& entry = *f.second;
        kiv_vm_statistics record;
        std::memset(static_cast<void*>(&record), 0, sizeof record);
        // The engine is reset whatever getStats returns, so each sample covers only the interval
        // since the last collection.
        const int r = entry.engine->getStats(record);
        entry.engine->reset();
        const std::uint64_t now = TimeUtils::getSystemTime();
        // On failure the interval's data is discarded and a new interval starts now, so the next
        // sample does not span the lost one.
        if (r != 0) {
            vm_statistics_release(&record);
            entry.intervalStart = now;
            continue;
        }
        record.flow = 0;
        record.interval_start = entry.intervalStart;
        record.interval_end = now;
        // Every adapter used by a filter was filled in by the first loop, so this lookup does not
        // add entries.
        record.loss_of_confidence = drops[entry.interfaceName] > 0;
        entry.intervalStart = now;
        StatsSample sample = adoptSample(record);
        vm_statistics_release(&record);
        if (sample)
            out[entry.tuple].push_back(std::move(sample));
    }
    return Success;
}

} // namespace kiv
