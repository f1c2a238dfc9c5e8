// The sources object: one source filter per watched 5-tuple, one source per acquisition type,
// the fixed 500 ms grid with its 250 ms floor after a blocked loop, and cycles that skip
// monitors deleted by an earlier monitor's report.
#include "MonitoringFixture.h"

#include "monitoring/MonitoringSources.h"

#include "core/HandleManager.h"

#include <QEventLoop>
#include <QThread>
#include <QTimer>

using namespace kiv;
using namespace montest;

namespace {

class CollectionTimer : public MonitoringFixture {};

TEST_F(CollectionTimer, OneSourceFilterPerFiveTupleAndOneSourcePerType)
{
    const uint64_t s = session(*_a);
    const uint64_t f = flow(*_a, s, 5000, KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 1);
    uint64_t m1 = 0;
    uint64_t m2 = 0;
    uint64_t host = 0;
    ASSERT_EQ(monitor(*_a, f, 0, 5, m1), 0);
    ASSERT_EQ(monitor(*_a, f, 0, 5, m2), 0);
    ASSERT_EQ(monitor(*_a, 0, Monitor::hostFlag, 5, host), 0);
    EXPECT_EQ(_monitoring->sources().filterCount(), 2u);
    FakeSource* rtp = _sourceFactory.source(KIV_FLOW_RTP_COOKED);
    FakeSource* hostSource = _sourceFactory.source(KIV_FLOW_NONE);
    ASSERT_NE(rtp, nullptr);
    ASSERT_NE(hostSource, nullptr);
    _monitoring->sources().runCycle();
    EXPECT_EQ(rtp->collected.size(), 1u);
    EXPECT_EQ(hostSource->collected.size(), 1u) << "both sources are asked in each cycle";

    ASSERT_EQ(_monitoring->destroyMonitor(*_a, m1), 0);
    EXPECT_EQ(rtp->removed, 0) << "the second monitor still watches the 5-tuple";
    ASSERT_EQ(_monitoring->destroyMonitor(*_a, m2), 0);
    EXPECT_EQ(rtp->removed, 1);
    ASSERT_EQ(_monitoring->destroyMonitor(*_a, host), 0);
    EXPECT_EQ(_monitoring->sources().filterCount(), 0u);
    _monitoring->sources().runCycle();
    EXPECT_EQ(hostSource->collected.size(), 1u) << "with no filter left no source is asked";
    EXPECT_TRUE(_monitoring->sources().isTimerRunning()) << "the timer itself keeps running";
}

TEST_F(CollectionTimer, RefusedSourcesAndFiltersLeaveNothingBehind)
{
    _sourceFactory.types = {0, 2};
    const uint64_t s = session(*_a);
    const uint64_t raw = flow(*_a, s, 5000, KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_RAW);
    const uint64_t cooked = flow(*_a, s, 5002, KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 1);
    uint64_t handle = 1;
    EXPECT_EQ(monitor(*_a, raw, 0, 5, handle), KIV_ERR_INVALID_PARAMETER);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(monitor(*_a, cooked, 0, 5, handle), 0) << "the refused type's source was not kept";
    EXPECT_EQ(_monitoring->sources().getSource(KIV_FLOW_RTP_RAW), nullptr);

    // A source that refuses the filter: the code comes back and no monitor or filter stays.
    const uint64_t other = flow(*_a, s, 5004, KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 1);
    _sourceFactory.source(KIV_FLOW_RTP_COOKED)->refuseFilters = KIV_ERR_RESOURCE_UNAVAILABLE;
    EXPECT_EQ(monitor(*_a, other, 0, 5, handle), KIV_ERR_RESOURCE_UNAVAILABLE);
    EXPECT_EQ(HandleManager<Monitor>::of(*_a).size(), 1u);
    EXPECT_EQ(_monitoring->sources().filterCount(), 1u);

    // An IPv6 flow, or a period the interval does not divide, is refused before any filter.
    const uint64_t every5 = flow(*_a, s, 5006, KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 5);
    EXPECT_EQ(monitor(*_a, every5, 0, 7, handle), KIV_ERR_INVALID_PARAMETER);
    EXPECT_EQ(_monitoring->sources().filterCount(), 1u);
}

TEST_F(CollectionTimer, AfterABlockedLoopCyclesComeAtTheFloorUntilBackOnTheGrid)
{
    uint64_t handle = 0;
    ASSERT_EQ(monitor(*_a, 0, Monitor::hostFlag, 1, handle), 0);
    FakeSource* source = _sourceFactory.source(KIV_FLOW_NONE);
    ASSERT_NE(source, nullptr);
    const std::vector<qint64>& at = source->collected;
    QEventLoop loop;
    QTimer poll;
    bool blocked = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!blocked && at.size() == 2) {
            blocked = true;
            QThread::msleep(2000); // the event loop stands still
        }
        if (at.size() >= 16)
            loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_GE(at.size(), 16u);
    // Cycle 3 is the late one; the next ones come 250 ms apart, never closer, until the grid
    // that cycle 1 set is caught up; then 500 ms again, on that grid.
    const qint64 slack = 60;
    for (size_t i = 3; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 250 - 10) << "cycle " << i;
    EXPECT_LT(at[3] - at[2], 250 + slack);
    EXPECT_LT(at[4] - at[3], 250 + slack);
    for (size_t i = 12; i < at.size(); ++i) {
        EXPECT_NEAR(double(at[i] - at[i - 1]), 500.0, double(slack)) << "cycle " << i;
        const qint64 phase = (at[i] - at[0]) % 500;
        EXPECT_TRUE(phase < slack || phase > 500 - slack) << "cycle " << i << " is " << phase << " ms off the grid";
    }
}

TEST_F(CollectionTimer, AMonitorDeletedByAnEarlierReportIsSkipped)
{
    uint64_t first = 0;
    uint64_t second = 0;
    ASSERT_EQ(monitor(*_a, 0, Monitor::hostFlag, 1, first), 0);
    ASSERT_EQ(monitor(*_a, 0, Monitor::hostFlag, 1, second), 0);
    ASSERT_LT(first, second) << "ticked in handle order";
    QObject::connect(find(*_a, first), &Monitor::reportReady, [&] { _monitoring->destroyMonitor(*_a, second); });
    FakeSource* source = _sourceFactory.source(KIV_FLOW_NONE);
    for (int i = 0; i < 2; ++i) {
        source->next[FiveTuple()] = {hostSample(1000 + i * 500, 1500 + i * 500, 1)};
        _monitoring->sources().runCycle();
    }
    EXPECT_EQ(find(*_a, second), nullptr);
    EXPECT_NE(find(*_a, first), nullptr);
}

} // namespace
