// On-flow transport between two programs running the RSVP protocol instance over real
// dispatchers, each in its network namespace, a router namespace between them: what the
// instances broadcast (0x0504 to 0x0507) as the path trace's transport would see it.
#include "DriverTestSupport.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

using kivtest::Netns;

namespace {

class Peer {
public:
    bool start(const Netns& ns)
    {
        _process.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), ns.name(),
                                              QStringLiteral(RSVP_TRANSPORT_PEER)});
        return _process.waitForStarted(10000) && waitFor("start 0");
    }
    bool command(const QByteArray& c, const QByteArray& answer)
    {
        _process.write(c + '\n');
        return waitFor(answer);
    }
    // Waits for a line that begins with the text; true when it came.
    bool waitFor(const QByteArray& begin, int ms = 5000)
    {
        return kivtest::waitUntil(
            [&] {
                _process.waitForReadyRead(20);
                _output += _process.readAllStandardOutput();
                _errors += _process.readAllStandardError();
                return _output.startsWith(begin) || _output.contains('\n' + begin);
            },
            ms);
    }
    QByteArray line(const QByteArray& begin) const
    {
        int at = 0;
        if (!_output.startsWith(begin)) {
            at = _output.indexOf('\n' + begin);
            if (at < 0)
                return {};
            ++at;
        }
        return _output.mid(at, _output.indexOf('\n', at) - at);
    }
    int count(const QByteArray& begin) const { return _output.count('\n' + begin) + (_output.startsWith(begin) ? 1 : 0); }
    QByteArray all() const { return _output + "\n--- stderr ---\n" + _errors.right(4000); }
    // Ends the program; what it wrote on standard error.
    QByteArray finish()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.write("quit\n");
            if (!_process.waitForFinished(10000))
                _process.kill();
        }
        _errors += _process.readAllStandardError();
        return _errors;
    }
    ~Peer() { finish(); }

private:
    QProcess _process;
    QByteArray _output;
    QByteArray _errors;
};

TEST(RsvpTransportProcess, PathsNotifiesAndTearDownThroughARouter)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "raw sockets and network namespaces need root";
    Netns a, r, b;
    if (!a.ok() || !r.ok() || !b.ok())
        GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
    ASSERT_TRUE(a.ip({"link", "add", "tpa", "type", "veth", "peer", "name", "tpra", "netns", r.name()}));
    ASSERT_TRUE(b.ip({"link", "add", "tpb", "type", "veth", "peer", "name", "tprb", "netns", r.name()}));
    ASSERT_TRUE(a.ip({"addr", "add", "10.48.1.1/24", "dev", "tpa"}));
    ASSERT_TRUE(r.ip({"addr", "add", "10.48.1.254/24", "dev", "tpra"}));
    ASSERT_TRUE(r.ip({"addr", "add", "10.48.2.254/24", "dev", "tprb"}));
    ASSERT_TRUE(b.ip({"addr", "add", "10.48.2.2/24", "dev", "tpb"}));
    for (auto [ns, dev] : {std::pair<Netns*, const char*>{&a, "tpa"}, {&r, "tpra"}, {&r, "tprb"}, {&b, "tpb"}})
        ASSERT_TRUE(ns->ip({"link", "set", dev, "up"}));
    ASSERT_TRUE(a.ip({"route", "add", "default", "via", "10.48.1.254"}));
    ASSERT_TRUE(b.ip({"route", "add", "default", "via", "10.48.2.254"}));
    ASSERT_EQ(kivtest::run(QStringLiteral("ip"), {"netns", "exec", r.name(), "sysctl", "-qw", "net.ipv4.ip_forward=1"}), 0);

    Peer initiator, responder;
    ASSERT_TRUE(initiator.start(a)) << initiator.all().toStdString();
    ASSERT_TRUE(responder.start(b)) << responder.all().toStdString();

    // The first Path initiates the session: B is told of it (0x0505), then gets its data with
    // the TTL it arrived with, one router down.
    ASSERT_TRUE(initiator.command("init 10.48.1.1 6000 10.48.2.2 5004 10.48.1.1 7", "init 0"));
    ASSERT_TRUE(initiator.command("path aabbcc", "path 0"));
    ASSERT_TRUE(responder.waitFor("0504")) << responder.all().toStdString();
    EXPECT_EQ(responder.line("0505"),
              "0505 src=10.48.1.1:6000 dst=10.48.2.2:5004 initiator=10.48.1.1 client=1 instance=7 result=0");
    EXPECT_EQ(responder.line("0504"),
              "0504 type=0 ttl=254 data=aabbcc src=10.48.1.1:6000 dst=10.48.2.2:5004 initiator=10.48.1.1 client=1 instance=7");

    // Notifies reach the previous hop and a directed target.
    ASSERT_TRUE(responder.command("notify ddeeff", "notify 0"));
    ASSERT_TRUE(initiator.waitFor("0504 type=1 ttl=254 data=ddeeff")) << initiator.all().toStdString();
    ASSERT_TRUE(responder.command("notify 112233 10.48.1.1", "notify 0"));
    ASSERT_TRUE(initiator.waitFor("0504 type=1 ttl=254 data=112233")) << initiator.all().toStdString();

    // A second Path goes on the session, the 0x0505 is not repeated.
    ASSERT_TRUE(initiator.command("path 4455", "path 0"));
    ASSERT_TRUE(kivtest::waitUntil([&] { responder.waitFor("\x01", 20); return responder.count("0504") == 2; }, 5000));
    EXPECT_EQ(responder.count("0505"), 1);

    // The initiator's end sends a PathTear: B reports the session down.
    ASSERT_TRUE(initiator.command("terminate", "terminate 0"));
    ASSERT_TRUE(responder.waitFor("0506 src=10.48.1.1:6000 dst=10.48.2.2:5004")) << responder.all().toStdString();
    ASSERT_TRUE(responder.command("terminate", "terminate 0")) << "the owner removes it without the stack";
    ASSERT_TRUE(responder.command("count", "count 0"));

    // A refused 0x0505 leaves no entry.
    ASSERT_TRUE(responder.command("refuse", "refuse 0"));
    ASSERT_TRUE(initiator.command("init 10.48.1.1 6000 10.48.2.2 5004 10.48.1.1 8", "init 0"));
    ASSERT_TRUE(initiator.command("path 01", "path 0"));
    ASSERT_TRUE(responder.waitFor("0505 src=10.48.1.1:6000 dst=10.48.2.2:5004 initiator=10.48.1.1 client=1 instance=8 result=-1"))
        << responder.all().toStdString();
    ASSERT_TRUE(responder.command("count", "count 0"));
    EXPECT_EQ(responder.count("0504"), 2) << "no data of a refused session";
    for (Peer* p : {&initiator, &responder})
        EXPECT_FALSE(p->finish().contains("AddressSanitizer")) << p->all().toStdString();
}

} // namespace
