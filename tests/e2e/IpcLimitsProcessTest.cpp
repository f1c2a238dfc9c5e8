// kivd's [IPC] limits against misbehaving clients on the loopback port: an oversized frame, a
// client that never reads its answers, too many connections, and a frame that never finishes.
// Each cut-off is logged once with the peer and the limit, and the other clients stay served.
#include "KivdProcess.h"
#include "rpc/AbstractSocket.h"
#include "rpc/RpcMsg.h"
#include "runtime/MainEventLoop.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QtEndian>

using namespace e2e;

namespace {

constexpr uint16_t UnknownFunction = 0x0999; // answered -11
constexpr uint16_t SetClientAttributes = 0xFD08;
constexpr uint16_t GetClientAttributes = 0xFD09;

class IpcLimitsProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kiv::MainEventLoop::startThread(); }
    static void TearDownTestSuite() { kiv::MainEventLoop::stopThread(); }
};

QByteArray frame(uint16_t functionId, uint16_t transactionId, const QByteArray& payload)
{
    const QByteArray message = kiv::RpcMsgHeader::createQuery(functionId, payload.size(), transactionId).write() + payload;
    const int n = message.size();
    return QByteArray(1, char(n >> 16)) + char(n >> 8) + char(n) + message;
}

// A client made of a bare socket, driven from the test's thread, that reads only when told.
struct RawClient {
    explicit RawClient(quint16 port)
    {
        socket.connectToHost(kiv::TcpIpc::getDefaultAddress(QString()), port);
        EXPECT_TRUE(socket.waitForConnected(5000));
        localPort = socket.localPort();
    }
    bool send(const QByteArray& bytes)
    {
        if (socket.write(bytes) != bytes.size())
            return false;
        while (socket.bytesToWrite() > 0)
            if (!socket.waitForBytesWritten(5000))
                return false;
        return true;
    }
    // Waits for the daemon to drop the connection.
    bool cutOff(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < ms)
            socket.waitForDisconnected(50);
        return socket.state() != QAbstractSocket::ConnectedState;
    }
    // The result code of the next whole answer, or 1 when none came.
    int answer(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (socket.bytesAvailable() < 3 + 20 && clock.elapsed() < ms)
            socket.waitForReadyRead(50);
        const QByteArray bytes = socket.read(3 + 20);
        if (bytes.size() < 3 + 20)
            return 1;
        return int(qFromBigEndian<qint32>(reinterpret_cast<const uchar*>(bytes.constData()) + 3 + 16));
    }
    QString peer() const { return QStringLiteral(":%1").arg(localPort); }
    QTcpSocket socket;
    quint16 localPort = 0;
};

quint16 localPortOf(ClientEndpoint& client)
{
    auto* tcp = dynamic_cast<kiv::TcpSocket*>(dynamic_cast<kiv::SocketIpc*>(client.getChannel())->getSocket());
    return tcp ? tcp->tcpSocket()->localPort() : 0;
}

// A value of kivd's /proc/<pid>/status in kB, -1 when missing.
long statusKb(qint64 pid, const QByteArray& name)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLong();
    return -1;
}

} // namespace

TEST_F(IpcLimitsProcess, OversizedFrameIsCutOffWhileOtherClientsAreServed)
{
    // The default limit, 1 MiB of message.
    Daemon d;
    ASSERT_TRUE(d.startServing(QByteArray())) << d.output().toStdString();
    auto other = connectTo(d.port());
    auto sender = connectTo(d.port());
    const quint16 senderPort = localPortOf(*sender);
    const QByteArray atLimit(int(1048576 - kiv::RpcMsgHeader::WireSize), 'a');
    EXPECT_EQ(sender->call(UnknownFunction, atLimit), -11) << "a message of exactly the limit is served";
    EXPECT_EQ(sender->call(UnknownFunction, atLimit + 'b'), -8) << "one byte more ends the connection";
    ASSERT_TRUE(d.waitForOutput("IPC: Message size too big: 1048577 (limit 1048576), closing ", 5000))
        << d.output().toStdString();
    EXPECT_TRUE(d.waitForOutput("Client closed the connection", 5000));
    EXPECT_EQ(other->call(UnknownFunction, QByteArray()), -11);
    const int line = d.at("IPC: Message size too big: 1048577");
    EXPECT_NE(d.output().indexOf(QStringLiteral(":%1").arg(senderPort).toLatin1(), line), -1) << "the line names the peer";
    EXPECT_EQ(d.output().count("IPC: Message size too big"), 1);

    // Announcing a frame of 16 MiB is refused at its length, before any of it is held.
    RawClient raw(d.port());
    ASSERT_TRUE(raw.send(QByteArray::fromHex("ffffff") + QByteArray(1000, 'x')));
    EXPECT_TRUE(raw.cutOff(5000));
    EXPECT_TRUE(d.waitForOutput("IPC: Message size too big: 16777215 (limit 1048576), closing ", 5000));
    EXPECT_EQ(other->call(UnknownFunction, QByteArray()), -11);
    other.reset();
    sender.reset();
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(IpcLimitsProcess, ClientThatNeverReadsIsCutOffAtItsQueueLimit)
{
    constexpr long Limit = 2 * 1024 * 1024;
    Daemon d;
    // Freed memory is reused at once, so the resident size shows what is held, not what the
    // address sanitizer keeps back to catch late uses.
    d.setEnv(QStringLiteral("ASAN_OPTIONS"),
             qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"));
    // Dumps of 64 KiB records per answer would only slow the run down.
    ASSERT_TRUE(d.startServing("[Loggers]\nserver.ipc.params=off\nserver.ipc=\"stdout;info\"\n[IPC]\nmax_queued_bytes="
                               + QByteArray::number(qlonglong(Limit)) + "\n"))
        << d.output().toStdString();

    // Client attributes of 64 KiB make every attribute query answer 64 KiB.
    const QByteArray big(16 * 1024, 'v');
    const char* keys[] = {"a", "b", "c", "d"};
    kiv_map_item items[4];
    for (int i = 0; i < 4; ++i)
        items[i] = {const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(keys[i])),
                    const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(big.constData()))};
    kiv_set_client_attributes attributes{};
    attributes.name = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("reader"));
    attributes.version = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("1"));
    attributes.attr.properties.num_items = 4;
    attributes.attr.properties.items = items;
    RawClient raw(d.port());
    ASSERT_TRUE(raw.send(frame(SetClientAttributes, 1, encode(attributes))));
    ASSERT_EQ(raw.answer(5000), 0);

    const qint64 pid = d.pid();
    const long before = statusKb(pid, "VmRSS");
    ASSERT_GT(before, 0);
    {
        // The peak from here on.
        QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(pid));
        if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
            GTEST_SKIP() << "cannot reset kivd's peak resident size through /proc/<pid>/clear_refs";
    }
    // 2048 queries ask for 128 MiB of answers; none is read.
    QByteArray queries;
    for (int i = 0; i < 2048; ++i)
        queries += frame(GetClientAttributes, uint16_t(2 + i), QByteArray());
    raw.send(queries);
    ASSERT_TRUE(d.waitForOutput("IPC: Unsent data over the limit of 2097152 bytes (", 30000)) << d.output().toStdString();
    EXPECT_TRUE(raw.cutOff(5000));
    EXPECT_TRUE(d.waitForOutput("Client closed the connection", 5000)) << "its session ends as on a disconnect";
    const long peakGrowth = (statusKb(pid, "VmHWM") - before) * 1024;
    // The limit, the frame that crossed it, one receive buffer, and room for the allocator.
    EXPECT_LT(peakGrowth, Limit + 24L * 1024 * 1024) << "kivd held " << peakGrowth << " bytes more";
    EXPECT_EQ(d.output().count("IPC: Unsent data over the limit"), 1);
    const int line = d.at("IPC: Unsent data over the limit");
    EXPECT_NE(d.output().indexOf(raw.peer().toLatin1(), line), -1) << "the line names the peer";

    auto next = connectTo(d.port());
    EXPECT_EQ(next->call(UnknownFunction, QByteArray()), -11);
    next.reset();
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(IpcLimitsProcess, ConnectionsPastTheCapAreClosedAtOnce)
{
    Daemon d;
    ASSERT_TRUE(d.startServing("[IPC]\nmax_connections=2\n")) << d.output().toStdString();
    auto first = connectTo(d.port());
    auto second = connectTo(d.port());
    ASSERT_EQ(first->call(UnknownFunction, QByteArray()), -11);
    ASSERT_EQ(second->call(UnknownFunction, QByteArray()), -11);
    {
        RawClient third(d.port());
        EXPECT_TRUE(third.cutOff(5000));
        EXPECT_TRUE(d.waitForOutput("IPC: Connection limit of 2 reached, closing ", 5000)) << d.output().toStdString();
        const int line = d.at("IPC: Connection limit of 2 reached");
        EXPECT_NE(d.output().indexOf(third.peer().toLatin1(), line), -1) << "the line names the peer";
    }
    EXPECT_EQ(first->call(UnknownFunction, QByteArray()), -11) << "the connected clients are not affected";
    first.reset();
    EXPECT_TRUE(d.waitForOutput("Client closed the connection", 5000));
    auto fourth = connectTo(d.port());
    EXPECT_EQ(fourth->call(UnknownFunction, QByteArray()), -11) << "a freed place is taken again";
    EXPECT_EQ(d.output().count("IPC: Connection limit of"), 1);
    second.reset();
    fourth.reset();
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(IpcLimitsProcess, UnfinishedFrameTimesOut)
{
    Daemon d;
    ASSERT_TRUE(d.startServing("[IPC]\nframe_timeout_ms=1000\n")) << d.output().toStdString();
    auto idle = connectTo(d.port());
    ASSERT_EQ(idle->call(UnknownFunction, QByteArray()), -11);

    // A frame completed within the limit is served, however it is split; the time between two
    // frames does not count.
    RawClient steady(d.port());
    const QByteArray query = frame(UnknownFunction, 1, QByteArray(80, 'q'));
    ASSERT_TRUE(steady.send(query.left(10)));
    QThread::msleep(200);
    ASSERT_TRUE(steady.send(query.mid(10)));
    EXPECT_EQ(steady.answer(3000), -11);
    QThread::msleep(1200);
    ASSERT_TRUE(steady.send(query));
    EXPECT_EQ(steady.answer(3000), -11);

    // One byte every 50 ms keeps the connection busy but does not finish the frame in time.
    RawClient trickle(d.port());
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < query.size() && trickle.socket.state() == QAbstractSocket::ConnectedState; ++i) {
        trickle.send(query.mid(i, 1));
        trickle.socket.waitForDisconnected(50);
    }
    EXPECT_TRUE(trickle.cutOff(5000));
    EXPECT_GE(clock.elapsed(), 950);
    EXPECT_TRUE(d.waitForOutput("IPC: Frame still unfinished after the limit of 1000 ms (", 5000)) << d.output().toStdString();
    const int line = d.at("IPC: Frame still unfinished");
    EXPECT_NE(d.output().indexOf(trickle.peer().toLatin1(), line), -1) << "the line names the peer";
    EXPECT_EQ(d.output().count("IPC: Frame still unfinished"), 1);

    EXPECT_EQ(idle->call(UnknownFunction, QByteArray()), -11) << "an idle client is not a slow one";
    EXPECT_EQ(steady.socket.state(), QAbstractSocket::ConnectedState);
    idle.reset();
    EXPECT_EQ(d.stop(), 0);
}
