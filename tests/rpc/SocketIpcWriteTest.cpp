// How a channel's frames reach the wire when many threads write at once, when the system takes a
// frame only in part, and when the peer is gone. The peer here is a plain socket read by a thread
// of the test, so that it sees exactly the bytes that went out.
#include "rpc/ClientLocalIpc.h"
#include "rpc/ClientTcpIpc.h"
#include "LogCapture.h"
#include "runtime/MainEventLoop.h"
#include "rpc/SocketConfiguration.h"
#include "support/RpcTestPeers.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace rpctest;

namespace {

enum class Kind { Tcp, Local };

// One accepted connection, read into memory by a thread of its own once told to start.
class RawPeer {
public:
    RawPeer(Kind kind, const QString& dir) : _kind(kind)
    {
        _listen = ::socket(kind == Kind::Tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small window, so that a peer that does not read soon stops taking bytes.
        int small = 16 * 1024;
        ::setsockopt(_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        if (kind == Kind::Tcp) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            ::getsockname(_listen, reinterpret_cast<sockaddr*>(&a), &len);
            _port = ntohs(a.sin_port);
        } else {
            _path = dir + QStringLiteral("/peer");
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            qstrncpy(a.sun_path, _path.toLocal8Bit().constData(), sizeof a.sun_path);
            ::bind(_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        ::listen(_listen, 1);
    }
    ~RawPeer()
    {
        if (_reader.joinable())
            _reader.join();
        if (_conn >= 0)
            ::close(_conn);
        ::close(_listen);
    }

    // A connected client channel of the peer's kind; the peer has accepted it.
    kiv::SocketIpc* connectChannel()
    {
        kiv::SocketIpc* channel = nullptr;
        if (_kind == Kind::Tcp) {
            auto* tcp = new kiv::ClientTcpIpc(kiv::SocketConfiguration::instance);
            tcp->connect(QHostAddress(QHostAddress::LocalHost), _port);
            EXPECT_TRUE(tcp->waitReady(5000));
            channel = tcp;
        } else {
            auto* local = new kiv::ClientLocalIpc(_path);
            local->connect();
            EXPECT_TRUE(local->waitReady(5000));
            channel = local;
        }
        _conn = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(_conn, 0);
        return channel;
    }

    // Reads until `expected` bytes came, the peer closed, or 30 s passed, after `delayMs`.
    void startReading(int delayMs, size_t expected, bool paced = false)
    {
        _paced = paced;
        _reader = std::thread([this, delayMs, expected] {
            QThread::msleep(ulong(delayMs));
            QElapsedTimer clock;
            clock.start();
            char buf[65536];
            while (_received.size() < expected && clock.elapsed() < 30000) {
                pollfd p{_conn, POLLIN, 0};
                if (::poll(&p, 1, 200) <= 0)
                    continue;
                const ssize_t n = ::read(_conn, buf, sizeof buf);
                if (n <= 0)
                    break;
                _received.insert(_received.end(), buf, buf + n);
                // A slow reader: room opens now and then, while the writers are busy.
                if (_paced)
                    QThread::usleep(500);
            }
        });
    }
    // Reads at least n bytes now, in the calling thread.
    void readAtLeast(size_t n)
    {
        char buf[65536];
        const size_t goal = _received.size() + n;
        while (_received.size() < goal) {
            pollfd p{_conn, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                break;
            const ssize_t got = ::read(_conn, buf, sizeof buf);
            if (got <= 0)
                break;
            _received.insert(_received.end(), buf, buf + got);
        }
    }
    const std::vector<unsigned char>& received()
    {
        if (_reader.joinable())
            _reader.join();
        return _received;
    }
    // Ends the connection with a reset rather than an orderly close.
    void reset()
    {
        linger l{1, 0};
        ::setsockopt(_conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(_conn);
        _conn = -1;
    }

private:
    Kind _kind;
    int _listen = -1;
    int _conn = -1;
    quint16 _port = 0;
    QString _path;
    bool _paced = false;
    std::thread _reader;
    std::vector<unsigned char> _received;
};

struct Recorder : kiv::IpcListener {
    std::vector<int> errors;
    void messageReceived(const unsigned char*, size_t) override {}
    void ipcError(int code, const QString&) override { errors.push_back(code); }
};

constexpr int Workers = 8;
constexpr int LoopSender = Workers; // the id of the frames sent from the event-loop thread
constexpr uint32_t FramesEach = 120;

// Some frames are larger than the socket buffers, so that they are taken only in part.
size_t sizeOf(int sender, uint32_t seq)
{
    return seq % 15 == 7 ? 300000 : 5 + (seq * 37 + uint32_t(sender) * 11) % 1500;
}

unsigned char fill(int sender, uint32_t seq, size_t i)
{
    return (unsigned char)(sender * 31 + seq * 7 + i);
}

// The sender's id, the sequence number, then bytes that tell whether the frame is whole.
QByteArray message(int sender, uint32_t seq, size_t size = 0)
{
    QByteArray m(int(size ? size : sizeOf(sender, seq)), Qt::Uninitialized);
    m[0] = char(sender);
    m[1] = char(seq >> 24);
    m[2] = char(seq >> 16);
    m[3] = char(seq >> 8);
    m[4] = char(seq);
    for (int i = 5; i < m.size(); ++i)
        m[i] = char(fill(sender, seq, size_t(i)));
    return m;
}

struct Frame {
    int sender;
    uint32_t seq;
    bool operator==(const Frame& o) const { return sender == o.sender && seq == o.seq; }
};

// Cuts the bytes into frames and checks that each is whole and that each sender's frames come
// numbered 0, 1, 2...
::testing::AssertionResult parseFrames(const std::vector<unsigned char>& got, std::vector<Frame>& frames)
{
    std::map<int, uint32_t> next;
    size_t at = 0;
    while (at + 3 <= got.size()) {
        const size_t n = size_t(got[at]) << 16 | size_t(got[at + 1]) << 8 | got[at + 2];
        if (at + 3 + n > got.size() || n < 5)
            return ::testing::AssertionFailure() << "frame " << frames.size() << " of length " << n << " is cut";
        const unsigned char* m = got.data() + at + 3;
        const Frame f{m[0], uint32_t(m[1]) << 24 | uint32_t(m[2]) << 16 | uint32_t(m[3]) << 8 | m[4]};
        if (f.sender > LoopSender)
            return ::testing::AssertionFailure() << "frame " << frames.size() << " has no sender";
        if (f.seq != next[f.sender])
            return ::testing::AssertionFailure() << "sender " << f.sender << " frame " << f.seq << " out of order";
        for (size_t i = 5; i < n; ++i)
            if (m[i] != fill(f.sender, f.seq, i))
                return ::testing::AssertionFailure() << "sender " << f.sender << " frame " << f.seq << " broken at " << i;
        next[f.sender] = f.seq + 1;
        frames.push_back(f);
        at += 3 + n;
    }
    if (at != got.size())
        return ::testing::AssertionFailure() << (got.size() - at) << " bytes after the last frame";
    return ::testing::AssertionSuccess();
}

class SocketIpcWrite : public ::testing::TestWithParam<Kind> {
protected:
    static void SetUpTestSuite() { kiv::MainEventLoop::startThread(); }
    static void TearDownTestSuite() { kiv::MainEventLoop::stopThread(); }

    QTemporaryDir _dir;
};

} // namespace

TEST_P(SocketIpcWrite, InterleavedSendsStayWholeAndInOrder)
{
    RawPeer peer(GetParam(), _dir.path());
    kiv::SocketIpc* channel = peer.connectChannel();
    ASSERT_NE(channel, nullptr);
    size_t expected = 0;
    for (int s = 0; s <= LoopSender; ++s)
        for (uint32_t q = 0; q < FramesEach; ++q)
            expected += 3 + sizeOf(s, q);
    // The peer starts late: the first frames fill the system's buffers, and what follows has to
    // wait behind them.
    peer.startReading(200, expected, true);

    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    // Every third worker frame waits for company: it leaves with the next frame any worker sends.
    for (int s = 0; s < Workers; ++s)
        senders.emplace_back([&, s] {
            for (uint32_t q = 0; q < FramesEach; ++q)
                if ((q % 3 == 1 ? channel->sendCombined(message(s, q)) : channel->send(message(s, q))) != 0)
                    ++failures;
        });
    senders.emplace_back([&] {
        for (uint32_t q = 0; q < FramesEach; ++q)
            inLoop([&] {
                if (channel->send(message(LoopSender, q)) != 0)
                    ++failures;
            });
    });
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    std::thread([&] { channel->sendCombinedNow(); }).join();

    const std::vector<unsigned char>& got = peer.received();
    ASSERT_EQ(got.size(), expected);
    std::vector<Frame> frames;
    ASSERT_TRUE(parseFrames(got, frames));
    std::map<int, uint32_t> counts;
    for (const Frame& f : frames)
        ++counts[f.sender];
    for (int s = 0; s <= LoopSender; ++s)
        EXPECT_EQ(counts[s], FramesEach) << "sender " << s;
    EXPECT_TRUE(channel->deleteNow());
}

// The tail of a frame the system took only in part must be the next bytes on the wire, even when
// room opens before the event-loop thread has written it: a later worker frame waits behind it,
// and a frame from the event-loop thread goes out after it.
TEST_P(SocketIpcWrite, TailOfAPartlyWrittenFrameGoesFirst)
{
    RawPeer peer(GetParam(), _dir.path());
    kiv::SocketIpc* channel = peer.connectChannel();
    ASSERT_NE(channel, nullptr);
    constexpr size_t Big = 12 * 1024 * 1024;
    // A first frame from a worker, so that the next ones from workers can go straight out.
    std::thread([&] { EXPECT_EQ(channel->send(message(1, 0)), 0); }).join();
    peer.readAtLeast(3 + sizeOf(1, 0));
    const size_t expected = 3 + sizeOf(1, 0) + 3 + Big + 3 + sizeOf(1, 1) + 3 + sizeOf(LoopSender, 0);
    inLoop([&] {
        std::thread([&] { EXPECT_EQ(channel->send(message(0, 0, Big)), 0); }).join();
        // Room opens on the wire while the tail still waits for this (busy) thread.
        peer.readAtLeast(64 * 1024);
        QThread::msleep(20);
        std::thread([&] { EXPECT_EQ(channel->send(message(1, 1)), 0); }).join();
        EXPECT_EQ(channel->send(message(LoopSender, 0)), 0);
    });
    peer.startReading(0, expected);
    std::vector<Frame> frames;
    ASSERT_TRUE(parseFrames(peer.received(), frames));
    EXPECT_EQ(frames, (std::vector<Frame>{{1, 0}, {0, 0}, {LoopSender, 0}, {1, 1}}));
    EXPECT_TRUE(channel->deleteNow());
}

// Frames that wait for company go nowhere until a worker sends or asks them out, and then leave
// first, whole, in one write.
TEST_P(SocketIpcWrite, CombinedFramesLeaveWithTheNextSend)
{
    RawPeer peer(GetParam(), _dir.path());
    kiv::SocketIpc* channel = peer.connectChannel();
    ASSERT_NE(channel, nullptr);
    auto inWorker = [](auto f) { std::thread(f).join(); };
    // The peer's first read ends its reading: what one write brought.
    peer.startReading(0, 1);
    for (int s = 0; s < 3; ++s) {
        inWorker([&] { EXPECT_EQ(channel->sendCombined(message(s, 0, 40)), 0); });
        QThread::msleep(20);
    }
    EXPECT_TRUE(channel->holdsCombined());
    inWorker([&] { EXPECT_EQ(channel->send(message(3, 0, 40)), 0); });
    EXPECT_FALSE(channel->holdsCombined());
    std::vector<Frame> frames;
    ASSERT_TRUE(parseFrames(peer.received(), frames));
    EXPECT_EQ(frames, (std::vector<Frame>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));

    inWorker([&] {
        EXPECT_EQ(channel->sendCombined(message(4, 0, 40)), 0);
        channel->sendCombinedNow();
    });
    // From the event-loop thread a frame never waits.
    inLoop([&] { EXPECT_EQ(channel->sendCombined(message(LoopSender, 0, 40)), 0); });
    EXPECT_FALSE(channel->holdsCombined());
    peer.readAtLeast(2 * (3 + 40));
    frames.clear();
    ASSERT_TRUE(parseFrames(peer.received(), frames));
    EXPECT_EQ(frames, (std::vector<Frame>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {LoopSender, 0}}));
    EXPECT_TRUE(channel->deleteNow());
}

// A frame a worker could not write at once waits for the event-loop thread; when the channel goes
// first, it is cancelled, logged, and never written.
TEST_P(SocketIpcWrite, UnsentFramesAreCancelledAtDeletion)
{
    RawPeer peer(GetParam(), _dir.path());
    kiv::SocketIpc* channel = peer.connectChannel();
    ASSERT_NE(channel, nullptr);
    const QByteArray big(int(kiv::SocketIpc::MaxMessageSize), 'b');
    LogCapture log;
    inLoop([&] {
        // More than the system takes while the peer does not read: the rest stays in the
        // socket's buffer, which only this (busy) thread can empty.
        EXPECT_EQ(channel->send(big), 0);
        int rc = 1;
        std::thread worker([&] { rc = channel->send(QByteArray(20, 'w')); });
        worker.join();
        EXPECT_EQ(rc, 0);
        delete channel;
    });
    EXPECT_TRUE(log.contains("IPC: canceling un-sent asynchronous messages"));
    inLoop([] {}); // the cancelled sender runs as a no-op
    peer.startReading(0, 3 + big.size() + 1);
    const std::vector<unsigned char>& got = peer.received();
    ASSERT_GE(got.size(), 3u);
    EXPECT_LT(got.size(), 3u + size_t(big.size())) << "the large frame was cut when the channel went";
    EXPECT_EQ(got[0], 0xFF);
    size_t notB = 0;
    for (size_t i = 3; i < got.size(); ++i)
        notB += got[i] != 'b';
    EXPECT_EQ(notB, 0u) << "only the large frame's bytes went out";
}

// A reset peer reaches the listener once, in the event-loop thread, whatever the writers see.
TEST_P(SocketIpcWrite, PeerResetWhileWorkersWrite)
{
    RawPeer peer(GetParam(), _dir.path());
    kiv::SocketIpc* channel = peer.connectChannel();
    ASSERT_NE(channel, nullptr);
    Recorder listener;
    inLoop([&] { channel->setIpcListener(&listener); });

    std::atomic<bool> lost{false};
    std::vector<std::thread> writers;
    for (int s = 0; s < 4; ++s)
        writers.emplace_back([&, s] {
            QElapsedTimer clock;
            clock.start();
            for (uint32_t q = 0; !lost && clock.elapsed() < 10000; ++q) {
                const int rc = channel->send(message(s, q));
                if (rc == -8)
                    lost = true;
                else
                    EXPECT_EQ(rc, 0);
            }
        });
    QThread::msleep(50);
    peer.reset();
    for (auto& t : writers)
        t.join();
    EXPECT_TRUE(lost.load()) << "sends went on succeeding after the reset";
    inLoop([&] {
        EXPECT_EQ(listener.errors, std::vector<int>{-8});
        channel->setIpcListener(nullptr);
    });
    EXPECT_TRUE(channel->deleteNow());
}

// A peer gone when the event-loop thread writes: the failed write neither reaches the listener
// nor ends the channel inside the send, whose caller may be deep in this connection's handlers
// (an answer, an event raised from a timer). The send says the connection is lost, nothing more
// is written, and the listener hears of it once, on a later turn.
TEST_P(SocketIpcWrite, AFailedWriteIsReportedOnALaterTurn)
{
    RawPeer peer(GetParam(), _dir.path());
    kiv::SocketIpc* channel = peer.connectChannel();
    ASSERT_NE(channel, nullptr);
    Recorder listener;
    inLoop([&] {
        channel->setIpcListener(&listener);
        // Gone before this thread can notice: the next write meets it.
        peer.reset();
        QThread::msleep(20);
        int rc = 0;
        for (uint32_t q = 0; q < 3 && rc == 0; ++q)
            rc = channel->send(message(LoopSender, q));
        EXPECT_EQ(rc, -8);
        EXPECT_TRUE(listener.errors.empty()) << "reported inside the send";
        EXPECT_EQ(channel->send(message(LoopSender, 9)), -8);
    });
    inLoop([] {});
    inLoop([&] {
        EXPECT_EQ(listener.errors, std::vector<int>{-8});
        channel->setIpcListener(nullptr);
    });
    EXPECT_TRUE(channel->deleteNow());
}

INSTANTIATE_TEST_SUITE_P(Kinds, SocketIpcWrite, ::testing::Values(Kind::Tcp, Kind::Local),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return info.param == Kind::Tcp ? std::string("Tcp") : std::string("Local");
                         });

// Answers larger than the socket buffers, asked for from a worker and from the event-loop thread,
// through the real server: each comes back whole, and the stream stays in step afterwards.
TEST(SocketIpcLargeFrames, EchoedWholeFromEitherThread)
{
    kiv::MainEventLoop::startThread();
    TestServer* server = nullptr;
    inLoop([&] {
        server = new TestServer();
        ASSERT_TRUE(server->listenTcp(QHostAddress::LocalHost, 0));
    });
    auto* channel = new kiv::ClientTcpIpc(kiv::SocketConfiguration::instance);
    auto client = std::make_unique<ClientEndpoint>(channel);
    channel->connect(QHostAddress(QHostAddress::LocalHost), server->tcpPort());
    ASSERT_TRUE(channel->waitReady(5000));
    client->setTimeoutMs(30000);

    QByteArray big(8 * 1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 13 + (i >> 16));
    for (bool fromLoop : {false, true}) {
        QByteArray answer;
        int rc = 1;
        if (fromLoop)
            inLoop([&] { rc = client->call(Echo, big, &answer); });
        else
            rc = client->call(Echo, big, &answer);
        EXPECT_EQ(rc, 0) << "from the loop thread: " << fromLoop;
        EXPECT_TRUE(answer == big) << "from the loop thread: " << fromLoop;
        EXPECT_EQ(client->call(Echo, "small", &answer), 0);
        EXPECT_EQ(answer, "small");
    }
    client.reset();
    inLoop([&] { delete server; });
    kiv::MainEventLoop::stopThread();
}
