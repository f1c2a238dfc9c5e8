#pragma once

#include "monitoring/StatsSample.h"
#include "monitoring/TcpEngine.h"

#include "core/FiveTuple.h"
#include "driver/KivdriverInterface.h"

#include "log/Logger.h"
#include "platform/WinIpHelper.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>

namespace kiv {

class Flow;

// Measures TCP flows from their packets: one driver flow filter per flow, on the adapter that
// holds the flow's local address, and one analysis engine per filter. Collecting hands out each
// flow's statistics since the previous collection.
class StatGenerator : public QObject {
    Q_OBJECT

public:
    enum Result {
        Success = 0,
        TableFull = 1,
        AlreadyFiltered = 2,
        NoFilter = 3,
        DriverRefused = 4,
        NoAdapter = 5,
        NoMemory = 7, // the flow's engine could not be allocated
        NotTcp = 9,
    };

    explicit StatGenerator(WinIpHelper& ipHelper = getWinIpHelper(), QObject* parent = nullptr);
    ~StatGenerator() override;

    // The flow's 5-tuple and acquisition type decide; the flow itself is not kept.
    int addfilter(const FiveTuple& tuple, int acquisitionType);
    int addfilter(const Flow& flow);
    int removeTcpFilter(const FiveTuple& tuple);
    int removeTcpFilter(const Flow& flow);
    // One flow-TCP sample per filter, for the time since its previous one. A sample of an
    // adapter whose capture dropped packets in the meantime loses confidence.
    int getStatistics(SampleMap& out);

    std::size_t filterCount() const { return _filters.size(); }
    std::uint16_t maxFlows() const { return _driver.getOpenArgument(); }
    std::uint32_t lastFilterId() const { return _lastFilterId; }
    KivdriverInterface& driver() { return _driver; }

    // The records of a capture batch, read in place: each goes to its filter's engine.
    void processBatch(const PacketRecordView* records, std::size_t count);

public Q_SLOTS:
    void processPacketSlot(const packet_t& header, const QByteArray& bytes);

private:
    struct Entry {
        QString interfaceName;
        std::uint32_t id = 0;
        FiveTuple tuple;
        std::uint64_t intervalStart = 0;
        std::unique_ptr<TcpEngine> engine;
    };

    int install(Entry& entry);
    // Drops counted by the adapter's capture since the previous collection.
    std::uint64_t newDrops(const QString& interfaceName);

    Logger& _logger;
    WinIpHelper& _ipHelper;
    std::map<std::uint32_t, std::unique_ptr<Entry>> _filters;
    std::uint32_t _lastFilterId = 0;
    std::map<QString, std::uint64_t> _drops;
    KivdriverInterface _driver;
};

} // namespace kiv
