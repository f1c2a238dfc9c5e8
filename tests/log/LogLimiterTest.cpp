/*
 * Tests LogLimiter and the InputLog macros built on it. Each (peer, reason) key writes its first
 * line, counts the lines that follow, and is let through again once a period has passed since its
 * last written line. The fixture's limiter reads the member now through a lambda, so tests move
 * time just by changing now. InputLogTest routes the "error" and "in" loggers into a string list
 * through a backend factory. It installs its own clock in InputLog::reset, so flushes and
 * summaries can be checked exactly.
 */
#include "LogTestSupport.h"
#include "log/InputLog.h"
#include "log/LogLimiter.h"
#include "log/LoggerBackend.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <memory>

using kiv::InputLog;
using kiv::InputPeerScope;
using kiv::LoggerBase;
using kiv::LogLimiter;

namespace {

// One period in milliseconds, the unit that Verdict::sinceMs and nextDue use.
constexpr int64_t minute = 60000;

class LogLimiterTest : public ::testing::Test {
protected:
    LogLimiter limiter(int maxKeys = 64, int newPeers = 16)
    {
        LogLimiter::Settings s;
        s.maxKeys = maxKeys;
        s.newPeersPerReason = newPeers;
        // The clock captures this, so the limiter must not outlive the fixture.
        return LogLimiter([this] { return now; }, s);
    }
    static LogLimiter::Verdict admit(LogLimiter& l, const char* peer, const char* reason)
    {
        // Output names logger "x" at error severity; takeDue hands it back in its summaries.
        return l.admit(QString::fromLatin1(peer), QByteArray(reason), LogLimiter::Output{QStringLiteral("x"), LoggerBase::error});
    }
    int64_t now = 1000;
};

TEST_F(LogLimiterTest, FirstLineThenCountThenOneLineAMinuteWithTheCount)
{
    LogLimiter l = limiter();
    EXPECT_TRUE(admit(l, "a", "r").write);
    for (int i = 0; i < 5; ++i) {
        // Five lines at 11000 to 51000 fall inside the period that began at 1000, so all are
        // counted.
        now += 10000;
        EXPECT_FALSE(admit(l, "a", "r").write) << i;
    }
    now = 1000 + minute;
    const LogLimiter::Verdict v = admit(l, "a", "r");
    EXPECT_TRUE(v.write);
    EXPECT_EQ(v.leftOut, 5u);
    EXPECT_EQ(v.sinceMs, minute);
    EXPECT_EQ(v.peer, QStringLiteral("a"));
    // The period starts again at the line written.
    now += minute - 1;
    EXPECT_FALSE(admit(l, "a", "r").write);
    now += 1;
    const LogLimiter::Verdict again = admit(l, "a", "r");
    EXPECT_TRUE(again.write);
    EXPECT_EQ(again.leftOut, 1u);
}

TEST_F(LogLimiterTest, PeersAndReasonsAreKeptApart)
{
    LogLimiter l = limiter();
    EXPECT_TRUE(admit(l, "a", "r").write);
    EXPECT_TRUE(admit(l, "b", "r").write);
    EXPECT_TRUE(admit(l, "a", "s").write);
    EXPECT_FALSE(admit(l, "a", "r").write);
    EXPECT_FALSE(admit(l, "b", "r").write);
    EXPECT_FALSE(admit(l, "a", "s").write);
    // Three distinct keys: (a,r), (b,r) and (a,s).
    EXPECT_EQ(l.size(), 3);
}

TEST_F(LogLimiterTest, TableKeepsItsBoundAndEvictsTheKeySeenLongestAgo)
{
    // Only 4 keys, and a budget of new peers large enough that the shared otherPeers key is never
    // used.
    LogLimiter l = limiter(4, 100000);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(admit(l, QByteArray::number(i).constData(), "r").write);
        ++now;
    }
    // Peer 0 is seen again: peer 1 is now the oldest.
    EXPECT_FALSE(admit(l, "0", "r").write);
    ++now;
    // A thousand new peers churn through the table, and each admit must evict before the size
    // passes 4.
    for (int i = 100; i < 1100; ++i) {
        admit(l, QByteArray::number(i).constData(), "r");
        ++now;
        ASSERT_LE(l.size(), 4);
    }
    // The recent keys are still limited; an evicted one starts again with a first line.
    EXPECT_FALSE(admit(l, "1099", "r").write);
    // Peer 1 was evicted long ago, so it counts as new and gets a first line.
    EXPECT_TRUE(admit(l, "1", "r").write);
}

TEST_F(LogLimiterTest, PeersBeyondTheBudgetOfAReasonShareOneKey)
{
    // At most 3 new peers per reason in a period get their own key.
    LogLimiter l = limiter(64, 3);
    for (const char* p : {"a", "b", "c"})
        EXPECT_TRUE(admit(l, p, "r").write) << p;
    // The fourth peer is folded into LogLimiter::otherPeers, whose first line is still written.
    const LogLimiter::Verdict d = admit(l, "d", "r");
    EXPECT_TRUE(d.write);
    EXPECT_EQ(d.peer, LogLimiter::otherPeers);
    // e and f, and d again, all fall on the shared key, which has already written this period.
    for (const char* p : {"e", "f", "d"})
        EXPECT_FALSE(admit(l, p, "r").write) << p;
    // Another reason has its own budget.
    EXPECT_TRUE(admit(l, "e", "s").write);
    // After the period new peers get their first line again, and the others their count.
    now += minute;
    // A new period restores the budget, so g and h each get a key of their own again.
    EXPECT_EQ(admit(l, "g", "r").peer, QStringLiteral("g"));
    const LogLimiter::Verdict others = admit(l, "h", "r");
    EXPECT_TRUE(others.write);
    EXPECT_EQ(others.peer, QStringLiteral("h"));
}

TEST_F(LogLimiterTest, SummaryIsOwedWhenTheLinesStopAndSilentKeysGo)
{
    LogLimiter l = limiter();
    admit(l, "a", "r");
    // wrote records the text of a written line, which later appears as lastText in the summary.
    l.wrote(QStringLiteral("a"), "r", QStringLiteral("bad frame"));
    admit(l, "b", "r");
    for (int i = 0; i < 7; ++i)
        admit(l, "a", "r");
    // Only (a,r) has a count. It is due one period after its line at 1000; b has nothing to
    // report.
    EXPECT_EQ(l.nextDue(), 1000 + minute);
    now += minute - 1;
    EXPECT_TRUE(l.takeDue().empty());
    now += 1;
    const auto due = l.takeDue();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].peer, QStringLiteral("a"));
    EXPECT_EQ(due[0].leftOut, 7u);
    EXPECT_EQ(due[0].lastText, QStringLiteral("bad frame"));
    EXPECT_EQ(due[0].output.logger, QStringLiteral("x"));
    // b said nothing more and is gone; a's summary counts as its line of this period.
    EXPECT_EQ(l.size(), 1);
    // -1 means no summary is due.
    EXPECT_EQ(l.nextDue(), -1);
    EXPECT_FALSE(admit(l, "a", "r").write);
    now += minute;
    // The admit at 61000 was counted, so a summary is due again at 121000 with one line left out.
    EXPECT_EQ(l.takeDue().size(), 1u);
    now += minute;
    // At 181000 (a,r) has nothing new, so it is removed like b.
    EXPECT_TRUE(l.takeDue().empty());
    EXPECT_EQ(l.size(), 0);
}

// A backend that keeps its lines.
class Lines : public kiv::LoggerBackend {
public:
    explicit Lines(QStringList& lines) : _lines(lines) {}
    void log(const QString& logger, const QString& text, LoggerBase::Severity) override { _lines.append(logger + ": " + text); }
    QString getName() const override { return QStringLiteral("lines"); }

private:
    // The backend holds a reference, so the list must outlive it.
    QStringList& _lines;
};

class LinesFactory : public kiv::LogBackendFactory {
public:
    explicit LinesFactory(QStringList& lines) : _lines(lines) {}
    // Every backend, whatever its type, appends to the same list.
    std::unique_ptr<kiv::LoggerBackend> createBackend(kiv::LogInfo::Type) override { return std::make_unique<Lines>(_lines); }

private:
    QStringList& _lines;
};

class InputLogTest : public LoggingTest {
protected:
    void SetUp() override
    {
        LoggingTest::SetUp();
        // The fixture's clock drives InputLog's limiter; TearDown resets InputLog without a clock.
        InputLog::reset([this] { return now; });
        LinesFactory factory(lines);
        // File targets of their own, which the factory gives as kept lines.
        ASSERT_EQ(kiv::LoggerRepository::configure("error", "file;error-lines", factory), 0);
        ASSERT_EQ(kiv::LoggerRepository::configure("in", "file;debug;in-lines", factory), 0);
        // Drops any lines written while configuring.
        lines.clear();
    }
    void TearDown() override
    {
        InputLog::reset();
        LoggingTest::TearDown();
    }
    QString built(const QString& text)
    {
        // Counts evaluations, which shows whether a limited line's text was built at all.
        ++builds;
        return text;
    }
    void bad(int n) { KIV_LOG_INPUT_ERROR(built(QStringLiteral("Bad frame %1").arg(n))); }
    void arrival() { KIV_LOG_INPUT(kiv::LoggerRepository::getLogger("in"), LoggerBase::info, built(QStringLiteral("Arrival"))); }
    void dump() { KIV_LOG_INPUT(kiv::LoggerRepository::getLogger("in"), LoggerBase::debug, built(QStringLiteral("dump"))); }

    QStringList lines;
    int builds = 0;
    int64_t now = 0;
};

TEST_F(InputLogTest, LinesOfAPeerAreLimitedAndTheirCountFollows)
{
    {
        InputPeerScope peer(QStringLiteral("02:00:00:00:00:01"));
        for (int i = 1; i <= 5; ++i)
            bad(i);
        arrival();
        arrival();
        // Debug lines, asked for, are all written.
        dump();
        dump();
    }
    // Outside a peer's input nothing is limited.
    bad(6);
    bad(7);
    // Only the first error and the first arrival of the peer pass. Debug lines pass every time,
    // and lines outside the scope are not limited.
    EXPECT_EQ(lines, QStringList({"error: Bad frame 1", "in: Arrival", "in: dump", "in: dump", "error: Bad frame 6",
                                  "error: Bad frame 7"}));
    // A line left out is not even built.
    EXPECT_EQ(builds, 6);
    // Two keys for the peer: one for the error reason and one for the arrival reason.
    EXPECT_EQ(InputLog::size(), 2);

    lines.clear();
    // The summary carries the time since the first line (61 s), its count and the first line's
    // text. Order between the two loggers is not fixed, hence sort.
    now += 61000;
    InputLog::flush();
    lines.sort();
    EXPECT_EQ(lines, QStringList({"error: 4 more like this from 02:00:00:00:00:01 left out in the last 61 s: Bad frame 1",
                                  "in: 1 more like this from 02:00:00:00:00:01 left out in the last 61 s: Arrival"}));
    lines.clear();
    now += 1000;
    {
        // The same sender named by its hardware address: the same peer.
        InputPeerScope peer("\x02\x00\x00\x00\x00\x01", 6);
        // The flush at 61000 counts as this period's line, so frame 8 at 62000 is left out. Frame
        // 9 at 122000 comes 61 s later and carries the count.
        bad(8);
        now += 60000;
        bad(9);
    }
    EXPECT_EQ(lines, QStringList({"error: 1 more like this from 02:00:00:00:00:01 left out in the last 61 s: Bad frame 9"}));
}

TEST_F(InputLogTest, AFloodArmsOneFlush)
{
    // armedFlushes is a running counter, so only the difference counts.
    const int before = InputLog::armedFlushes();
    {
        InputPeerScope peer(QStringLiteral("192.0.2.10"));
        for (int i = 1; i <= 1000; ++i)
            bad(i);
    }
    EXPECT_EQ(lines.size(), 1);
    EXPECT_EQ(InputLog::armedFlushes() - before, 1) << "each line left out armed a timer of its own";
}

TEST_F(InputLogTest, CountOfAFloodThatStoppedComesFromTheEventLoop)
{
    // The steady clock and a short period: the flush is the event loop's own.
    LogLimiter::Settings settings;
    settings.periodMs = 50;
    // A null clock selects the steady clock. With a 50 ms period the summary comes from a timer in
    // the event loop.
    InputLog::reset(nullptr, settings);
    {
        InputPeerScope peer(QStringLiteral("192.0.2.9"));
        for (int i = 1; i <= 3; ++i)
            bad(i);
    }
    EXPECT_EQ(lines, QStringList({"error: Bad frame 1"}));
    QElapsedTimer waited;
    waited.start();
    // Pumps the event loop for up to 5 s until the summary line arrives.
    while (lines.size() < 2 && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].startsWith("error: 2 more like this from 192.0.2.9 left out in the last ")) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].endsWith(" s: Bad frame 1")) << lines[1].toStdString();
}

} // namespace
