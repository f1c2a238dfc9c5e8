/*
 * Tests KivDriverSocket, and at the end KivdriverInterface, against the fixture's FakeDriver. The
 * tests cover the controls and bind record sent on open, and refusals for a wrong driver version,
 * a failed open, a foreign thread or a too-long name. They also cover the splitting of read
 * buffers into records and the handling of writes and reads around close. Results reach the tests
 * only through completions posted to the event loop, so each check first pumps it with waitUntil.
 * Logged lines are caught with gtest's stderr capture.
 */
#include "DriverTestSupport.h"
#include "driver/KivDriverSocket.h"
#include "driver/KivdriverInterface.h"

#include <QElapsedTimer>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

using kivtest::FakeDriver;
using kivtest::waitUntil;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Keeps a copy of each record the socket parses, header and payload, and calls onRecord after
// storing it.
class RecordingSocket : public kiv::KivDriverSocket {
public:
    // readSize is handed to the base class and is 4096 unless a test passes another.
    explicit RecordingSocket(size_t readSize = 4096)
        : KivDriverSocket(readSize)
    {
    }

    struct Record {
        packet_t header;
        QByteArray data;
    };
    QList<Record> records;
    std::function<void()> onRecord;

protected:
    void recordReceived(const packet_t& header, const char* data, size_t length) override
    {
        records.append({header, QByteArray(data, static_cast<int>(length))});
        if (onRecord)
            onRecord();
    }
};

// One driver record: the header fields the driver fills, then `length - 16` payload bytes.
QByteArray record(uint16_t length, char fill = 'x', uint32_t filterId = 0)
{
    // Header bytes, all little-endian: seconds at 0, microseconds at 4, filterId at 8, the two
    // fixed bytes at 12 and the length at 14.
    QByteArray r(16, '\0');
    const uint32_t seconds = 0x11223344;
    const uint32_t micros = 0x00055667;
    for (int i = 0; i < 4; ++i) {
        r[i] = static_cast<char>(seconds >> (8 * i));
        r[4 + i] = static_cast<char>(micros >> (8 * i));
        r[8 + i] = static_cast<char>(filterId >> (8 * i));
    }
    r[12] = '\x5A';
    r[13] = '\xA5';
    r[14] = static_cast<char>(length & 0xFF);
    r[15] = static_cast<char>(length >> 8);
    // Lengths up to 16 give a bare 16-byte header, so record(0) and record(15) carry a length that
    // disagrees with their size.
    if (length > 16)
        r.append(QByteArray(length - 16, fill));
    return r;
}

// The fixture's FakeDriver is built before each test body, so every socket the test opens talks to
// it.
class KivDriverSocketTest : public ::testing::Test {
protected:
    FakeDriver driver;
};

TEST_F(KivDriverSocketTest, OpenProbesChecksTheVersionAndBindsTheInterface)
{
    RecordingSocket socket;
    ASSERT_TRUE(socket.open(QStringLiteral("eth7"), 2, 0x0102));
    // Exactly these three controls are sent, in this order.
    EXPECT_EQ(driver.controls, (QList<uint32_t>{0x12C810, 0x122000, 0x12C800}));
    EXPECT_FALSE(socket.isReadOnly());
    EXPECT_EQ(socket.interfaceName(), QStringLiteral("eth7"));

    // Mode, "\DEVICE\eth7" in UTF-16LE, its byte count without terminator, the open argument.
    const QByteArray& bind = driver.bindRecord;
    // 4 bytes of mode, a 4096-byte name field, a 4-byte byte count and the 2-byte open argument: 4
    // + 4096 + 4 + 2 = 4106.
    ASSERT_EQ(bind.size(), 4106);
    EXPECT_EQ(bind.left(4), QByteArray("\x02\x00\x00\x00", 4));
    const char name[] = "\\\0D\0E\0V\0I\0C\0E\0\\\0e\0t\0h\0007\0\0\0";
    EXPECT_EQ(bind.mid(4, 26), QByteArray(name, 26));
    // "\DEVICE\eth7" has 12 characters, 24 bytes in UTF-16, hence 0x18. The name compared above is
    // 26 bytes with its two-byte terminator.
    EXPECT_EQ(bind.mid(4100, 4), QByteArray("\x18\x00\x00\x00", 4));
    // The open argument 0x0102 is stored low byte first.
    EXPECT_EQ(bind.mid(4104, 2), QByteArray("\x02\x01", 2));
    // The rest of the name field, from byte 30 to 4099, stays zero.
    EXPECT_EQ(bind.mid(30, 4070), QByteArray(4070, '\0'));
}

TEST_F(KivDriverSocketTest, DriverOfAnotherVersionIsRefused)
{
    driver.version = 0x04010500;
    RecordingSocket socket;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(socket.open(QStringLiteral("eth0"), 2, 0));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("KIV daemon and driver versions mismatch (kiv: 0x4010600, driver: 0x4010500)"));
    EXPECT_FALSE(socket.isOpen());
    // The device was opened to read the version and is closed again after the refusal.
    EXPECT_EQ(driver.opened, driver.closed);
    // The refusal comes before the bind control.
    EXPECT_FALSE(driver.controls.contains(0x12C800));
}

TEST_F(KivDriverSocketTest, AFailedOpenNamesTheMissingRight)
{
    const struct {
        int error;
        const char* line;
    } cases[] = {
        {EPERM, "Kivdriver cannot be open: Operation not permitted (raw layer-2 frames need root or CAP_NET_RAW)\n"},
        {EACCES, "Kivdriver cannot be open: Permission denied (raw layer-2 frames need root or CAP_NET_RAW)\n"},
        {EMFILE, "Kivdriver cannot be open: Too many open files\n"},
    };
    for (const auto& c : cases) {
        const int wanted = c.error;
        // Swaps in an opener that fails with the case's errno, and restores the fixture driver's
        // opener before the next case.
        kiv::PacketDeviceOpener previous =
            kiv::setPacketDeviceOpener([wanted](const QString&, int& error) -> std::unique_ptr<kiv::PacketDevice> {
                error = wanted;
                return nullptr;
            });
        RecordingSocket socket;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(socket.open(QStringLiteral("eth0"), 2, 0));
        const std::string log = testing::internal::GetCapturedStderr();
        kiv::setPacketDeviceOpener(std::move(previous));
        EXPECT_THAT(log, HasSubstr(c.line)) << c.error;
    }
}

TEST_F(KivDriverSocketTest, OpenOutsideTheEventLoopThreadIsRefused)
{
    RecordingSocket socket;
    bool opened = true;
    testing::internal::CaptureStderr();
    // Opening from a thread other than the event loop's must be refused before any device is
    // opened.
    std::thread other([&] { opened = socket.open(QStringLiteral("eth0"), 2, 0); });
    other.join();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(opened);
    EXPECT_THAT(log, HasSubstr("KivDriverSocket::open not called from the event loop thread"));
    EXPECT_EQ(driver.opened, 0);
}

TEST_F(KivDriverSocketTest, DeviceNameMustFitTheBindRecord)
{
    // "\DEVICE\" and the interface: 2047 characters fit, 2048 do not.
    RecordingSocket fits;
    // With "\DEVICE\" prepended the name is 2047 characters, or 4094 bytes, and a 2-byte
    // terminator fills the 4096-byte field exactly. One more character needs 4098 bytes.
    EXPECT_TRUE(fits.open(QString(2039, QLatin1Char('a')), 1, 0));
    driver.controls.clear();
    RecordingSocket tooLong;
    EXPECT_FALSE(tooLong.open(QString(2040, QLatin1Char('a')), 1, 0));
    // A too-long name is refused before the bind is sent. The device opened for it is closed
    // again, while the fitting socket stays open.
    EXPECT_FALSE(driver.controls.contains(0x12C800));
    EXPECT_EQ(driver.opened, driver.closed + 1);
}

struct ParseCase {
    const char* name;
    QByteArray buffer;
    std::vector<int> payloads;
    const char* logLine; // expected on the error logger, or null
};

// Each payload is the record's length minus 16: record(30) gives 14, and records of 20, 17 and 64
// give 4, 1 and 48. Parsing stops at a length below 16 or past the buffer, and leftover bytes
// shorter than a header are reported as lost.
TEST_F(KivDriverSocketTest, ReadsAreSplitIntoRecords)
{
    const std::vector<ParseCase> cases = {
        {"one record of 30 in 40 bytes", record(30) + QByteArray(10, '\0'), {14},
         "Bytes lost while receiving KivDriverSocket data: 10"},
        {"records back to back", record(20, 'a') + record(17, 'b') + record(64, 'c'), {4, 1, 48}, nullptr},
        {"a lone header at the end is a whole record", record(20) + record(16), {4, 0}, nullptr},
        {"a lone header is a whole read", record(16), {0}, nullptr},
        {"length zero ends the buffer", record(20) + record(0) + QByteArray(20, 'z'), {4},
         "Inconsistent length given by KivDriverSocket"},
        {"length below the header ends the buffer", record(15) + record(20), {},
         "Inconsistent length given by KivDriverSocket"},
        {"length beyond the buffer ends it", record(20) + record(100).left(40), {4},
         "Inconsistent length given by KivDriverSocket"},
        {"a short tail is lost", record(18) + QByteArray(15, '\1'), {2},
         "Bytes lost while receiving KivDriverSocket data: 15"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built after the fixture's driver, this one replaces the opener for the case and restores
        // it on destruction, so each case starts with empty queues and counters.
        FakeDriver fresh;
        RecordingSocket socket;
        ASSERT_TRUE(socket.open(QStringLiteral("eth0"), 1, 0));
        ASSERT_TRUE(socket.startReading());
        testing::internal::CaptureStderr();
        fresh.deliver(c.buffer);
        // The read after a bad buffer goes on as usual.
        fresh.deliver(record(21, 'n'));
        // Expects the case's records plus the one from record(21, 'n'), whose payload is 5 bytes.
        bool done = waitUntil([&] { return socket.records.size() == static_cast<int>(c.payloads.size()) + 1; }, 2000);
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(done) << socket.records.size();
        for (size_t i = 0; i < c.payloads.size(); ++i)
            EXPECT_EQ(socket.records[static_cast<int>(i)].data.size(), c.payloads[i]) << i;
        EXPECT_EQ(socket.records.last().data, QByteArray(5, 'n'));
        if (c.logLine)
            EXPECT_THAT(log, HasSubstr(c.logLine));
        else
            EXPECT_THAT(log, Not(HasSubstr("KivDriverSocket")));
    }
}

TEST_F(KivDriverSocketTest, RecordHeaderIsPassedOnUnchanged)
{
    RecordingSocket socket;
    ASSERT_TRUE(socket.open(QStringLiteral("eth0"), 1, 0));
    ASSERT_TRUE(socket.startReading());
    driver.deliver(record(24, 'p', 0xCAFE0042));
    ASSERT_TRUE(waitUntil([&] { return !socket.records.isEmpty(); }, 2000));
    const packet_t& h = socket.records[0].header;
    EXPECT_EQ(h.seconds(), 0x11223344u);
    EXPECT_EQ(h.microseconds(), 0x00055667u);
    EXPECT_EQ(h.filterId(), 0xCAFE0042u);
    // Bytes 0x5A and 0xA5 read little-endian as the low half of the fourth header word.
    EXPECT_EQ(h.words[3] & 0xFFFF, 0xA55Au);
    EXPECT_EQ(h.length(), 24);
    // Length 24 leaves 8 payload bytes.
    EXPECT_EQ(socket.records[0].data, QByteArray(8, 'p'));
}

TEST_F(KivDriverSocketTest, RecordHandlerMayDeleteItsSocket)
{
    auto* socket = new RecordingSocket;
    ASSERT_TRUE(socket->open(QStringLiteral("eth0"), 1, 0));
    ASSERT_TRUE(socket->startReading());
    int seen = 0;
    socket->onRecord = [&] {
        ++seen;
        delete socket;
    };
    // Two records arrive in one read. The handler deletes the socket on the first, and the second
    // must not be delivered to it.
    driver.deliver(record(20) + record(20));
    ASSERT_TRUE(waitUntil([&] { return driver.closed == 1; }, 2000));
    // Pumps a little longer so that a stray second record would show in seen.
    waitUntil([] { return false; }, 50);
    EXPECT_EQ(seen, 1);
}

TEST_F(KivDriverSocketTest, SendPacketAnswers)
{
    const QByteArray frame(60, '\x42');
    RecordingSocket readOnly;
    ASSERT_TRUE(readOnly.open(QStringLiteral("eth0"), 1, 0));
    testing::internal::CaptureStderr();
    // A socket opened with mode 1 is read-only, so sendPacket answers 0 and logs an error.
    EXPECT_EQ(readOnly.sendPacket(frame), 0);
    std::string log = testing::internal::GetCapturedStderr();
    // A line per frame at debug severity only ("D" before the thread number).
    EXPECT_THAT(log, Not(ContainsRegex(" [0-9]+ error\\] KivDriverSocket::sendPacket - Called")));
    EXPECT_THAT(log, ContainsRegex(" [0-9]+ error\\] Trying to write to a read only KIV socket"));

    RecordingSocket writer;
    ASSERT_TRUE(writer.open(QStringLiteral("eth0"), 2, 0));
    // 1 means the write was handed to the device and stays pending until its completion runs.
    EXPECT_EQ(writer.sendPacket(frame), 1);
    EXPECT_EQ(writer.pendingWrites(), 1);
    ASSERT_TRUE(waitUntil([&] { return writer.pendingWrites() == 0; }, 2000));
    EXPECT_EQ(driver.written, 1);

    writer.close();
    testing::internal::CaptureStderr();
    // After close, the write fails with EBADF and sendPacket answers 2.
    EXPECT_EQ(writer.sendPacket(frame), 2);
    log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("Failed to write to the socket: Bad file descriptor error: 9"));
}

TEST_F(KivDriverSocketTest, CloseWithoutPendingWritesClosesAtOnce)
{
    RecordingSocket socket;
    ASSERT_TRUE(socket.open(QStringLiteral("eth0"), 2, 0));
    ASSERT_TRUE(socket.startReading());
    // With no write pending, close releases the device at once, without the event loop.
    socket.close();
    EXPECT_EQ(driver.closed, 1);
    EXPECT_FALSE(socket.isOpen());
}

TEST_F(KivDriverSocketTest, CloseNeverRunsTheEventLoopAndWritesStillDrain)
{
    driver.completeWrites = false;
    auto socket = std::make_unique<RecordingSocket>();
    ASSERT_TRUE(socket->open(QStringLiteral("eth0"), 2, 0));
    ASSERT_TRUE(socket->startReading());
    ASSERT_EQ(socket->sendPacket(QByteArray(60, 'a')), 1);

    bool loopRan = false;
    // This would run only if the socket's destruction pumped the event loop.
    QTimer::singleShot(0, [&] { loopRan = true; });
    QElapsedTimer timer;
    timer.start();
    // Destroying the socket while the driver holds a write must return quickly.
    socket.reset();
    EXPECT_LT(timer.elapsed(), 500);
    EXPECT_FALSE(loopRan);
    // The handle stays until its write is out.
    EXPECT_EQ(driver.closed, 0);

    testing::internal::CaptureStderr();
    // Once the held write completes through the loop, the kept handle is closed without a flush
    // error.
    driver.completeHeldWrites();
    bool closed = waitUntil([&] { return driver.closed == 1; }, 2000);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_THAT(log, Not(HasSubstr("Cannot flush")));
}

TEST_F(KivDriverSocketTest, WriteThatNeverCompletesIsGivenUpAfterThreeSeconds)
{
    driver.completeWrites = false;
    auto socket = std::make_unique<RecordingSocket>();
    ASSERT_TRUE(socket->open(QStringLiteral("eth0"), 2, 0));
    ASSERT_EQ(socket->sendPacket(QByteArray(60, 'a')), 1);
    QElapsedTimer timer;
    timer.start();
    socket.reset();
    EXPECT_LT(timer.elapsed(), 500);

    testing::internal::CaptureStderr();
    // Nothing completes the write, so the handle closes only when the socket gives up.
    bool closed = waitUntil([&] { return driver.closed == 1; }, 5000);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    // Measured from the socket's destruction, so about three seconds must have passed.
    EXPECT_GE(timer.elapsed(), 2900);
    EXPECT_THAT(log, HasSubstr("Cannot flush all the ethernet socket outgoing packets (timeout)"));
}

TEST_F(KivDriverSocketTest, CompletionOfAClosedSocketNeverReachesItsSuccessor)
{
    driver.readsOutliveClose = true;
    auto first = std::make_unique<RecordingSocket>();
    ASSERT_TRUE(first->open(QStringLiteral("eth0"), 1, 0));
    ASSERT_TRUE(first->startReading());
    // With readsOutliveClose, its pending read outlives the device as an orphan.
    first.reset();

    RecordingSocket second;
    ASSERT_TRUE(second.open(QStringLiteral("eth0"), 1, 0));
    ASSERT_TRUE(second.startReading());
    // Completes the first socket's old read while the second is open, and those bytes must not
    // appear in the second's records.
    driver.deliverToOrphans(record(40, 'o'));
    waitUntil([] { return false; }, 100);
    EXPECT_TRUE(second.records.isEmpty());

    // The second socket's own read still works: record(20) gives 4 payload bytes.
    driver.deliver(record(20, 's'));
    ASSERT_TRUE(waitUntil([&] { return second.records.size() == 1; }, 2000));
    EXPECT_EQ(second.records[0].data, QByteArray(4, 's'));
}

TEST_F(KivDriverSocketTest, FlowCaptureFrontEndOpensOneSocketPerAdapter)
{
    // A read-only capture with open argument 12, which the bind record below carries as 0x0C 0x00.
    kiv::KivdriverInterface capture(1, 12);
    EXPECT_EQ(capture.getOpenArgument(), 12);
    QList<QPair<packet_t, QByteArray>> packets;
    QObject::connect(
        &capture, &kiv::KivdriverInterface::newPacketReceived, &capture,
        [&](packet_t header, QByteArray content) { packets.append({header, content}); }, Qt::QueuedConnection);

    EXPECT_EQ(capture.getSocket(QStringLiteral("eth0")), nullptr);
    // The second call returns the same socket, so there is one device per adapter name.
    kiv::KivDriverSocket* socket = capture.getOrOpenSocket(QStringLiteral("eth0"));
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(capture.getOrOpenSocket(QStringLiteral("eth0")), socket);
    EXPECT_EQ(capture.getSocket(QStringLiteral("eth0")), socket);
    EXPECT_TRUE(socket->isReadOnly());
    EXPECT_EQ(driver.bindRecord.mid(4104, 2), QByteArray("\x0C\x00", 2));

    driver.deliver(record(36, 'q', 9));
    ASSERT_TRUE(waitUntil([&] { return packets.size() == 1; }, 2000));
    EXPECT_EQ(packets[0].first.filterId(), 9u);
    EXPECT_EQ(packets[0].second, QByteArray(20, 'q'));

    // A mismatching version makes the next open fail.
    driver.version = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(capture.getOrOpenSocket(QStringLiteral("eth1")), nullptr);
    // Discards the logged mismatch.
    testing::internal::GetCapturedStderr();
    // A failed open leaves no socket registered for the adapter.
    EXPECT_EQ(capture.getSocket(QStringLiteral("eth1")), nullptr);
}

} // namespace
