/*
 * Shared support for the driver tests: a global test environment puts the daemon's event loop on
 * the test's main thread, waitUntil pumps that loop while polling a condition, run launches
 * external programs, and Netns wraps `ip netns` for scratch namespaces. FakeDriver replaces the
 * process-wide packet device opener for its lifetime, so every device opened meanwhile is a
 * FakeDriver::Device. Each Device logs its controls and frames into the driver's public fields and
 * completes reads and writes through zero-delay timers on the driver's _context object. Those
 * completions run only when a later waitUntil pumps the loop.
 */
#include "DriverTestSupport.h"

#include "runtime/MainEventLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace kivtest {

namespace {

// The daemon's event loop runs on the test's main thread.
class MainThreadLoop : public ::testing::Environment {
public:
    // Registered once through AddGlobalTestEnvironment below, so the switch is made before the
    // first test and undone after the last.
    void SetUp() override { kiv::MainEventLoop::switchToUsingMainThread(true); }
    void TearDown() override { kiv::MainEventLoop::switchToUsingMainThread(false); }
};

::testing::Environment* const loopEnvironment = ::testing::AddGlobalTestEnvironment(new MainThreadLoop);

} // namespace

// The predicate is checked before the clock, so a condition already true returns true even with a
// zero timeout. A predicate that never holds turns the call into a plain event pump for timeoutMs,
// as the tests use it.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() >= timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Also delivers pending deleteLater deletions, so objects released by completions are
        // destroyed during the wait.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // A short sleep between rounds keeps the poll from spinning the CPU.
        QThread::usleep(200);
    }
    return true;
}

// Both waits use timeoutMs, so a run may last up to twice that. A program that hangs is killed and
// reaped before returning -1.
int run(const QString& program, const QStringList& args, QString* output, int timeoutMs)
{
    QProcess p;
    // Stderr is merged so the captured output shows the program's error text.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(timeoutMs))
        return -1;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
        return -1;
    }
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    // A crash counts as -1, not as its exit code.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

QString uniqueName(const QString& prefix)
{
    static int counter = 0;
    // For prefix "kivd-" in process 4242, the first call gives "kivd-4242-1" and the second
    // "kivd-4242-2".
    return QStringLiteral("%1%2-%3").arg(prefix).arg(::getpid()).arg(++counter);
}

class FakeDriver::Device final : public kiv::PacketDevice {
public:
    explicit Device(FakeDriver& driver)
        : _driver(driver)
    {
        // Each new device becomes the current one, the target of FakeDriver::deliver and
        // hasPendingRead.
        ++_driver.opened;
        _driver._current = this;
    }
    ~Device() override { close(); }

    int control(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize, size_t& returned) override
    {
        returned = 0;
        if (_closed)
            return EBADF;
        // The code is logged before the refusal check, so refused controls still appear in
        // controls.
        _driver.controls.append(code);
        if (_driver.refused.contains(code))
            return EIO;
        if (code == kiv::KIV_IOCTL_GET_VERSION) {
            if (outSize < 4)
                return ENOBUFS;
            // Copies the driver's version as four raw bytes into the caller's buffer.
            std::memcpy(out, &_driver.version, 4);
            returned = 4;
        }
        if (code == kiv::IOCTL_KIV_OPEN_DEVICE) {
            // The input is kept even when its size is wrong, so a test can inspect a refused bind.
            _driver.bindRecord = QByteArray(static_cast<const char*>(in), static_cast<int>(inSize));
            if (inSize != kiv::driver_record::bindSize)
                return EINVAL;
        }
        return 0;
    }

    int statistics(kiv::PacketDeviceStatistics& out) override
    {
        out = _driver.statistics;
        return 0;
    }

    // Keeps one pending read. Bytes queued before the read arrives are delivered to it at once.
    int read(char* buffer, size_t size, Completion completion) override
    {
        if (_closed)
            return EBADF;
        _buffer = buffer;
        _size = size;
        _read = std::move(completion);
        if (!_driver._queued.isEmpty())
            deliver(_driver._queued.takeFirst());
        return 0;
    }

    int write(const QByteArray& frame, Completion completion) override
    {
        if (_closed)
            return EBADF;
        ++_driver.written;
        _driver.frames.append(frame);
        // With completeWrites false, the completion waits in _held until completeHeldWrites, which
        // lets tests keep a write pending.
        if (_driver.completeWrites)
            post(std::move(completion), 0, static_cast<size_t>(frame.size()));
        else
            _driver._held.push_back([c = std::move(completion), n = static_cast<size_t>(frame.size())] { c(0, n); });
        return 0;
    }

    void cancelIo() override
    {
        if (_read) {
            post(std::move(_read), ECANCELED, 0);
            _read = nullptr;
        }
    }

    int close() override
    {
        if (_closed)
            return 0;
        // With readsOutliveClose, the pending read is moved to the orphan list instead of being
        // cancelled, so its completion can run after the device is gone.
        if (_read && _driver.readsOutliveClose) {
            _driver._orphans.push_back({_buffer, _size, std::move(_read)});
            _read = nullptr;
        }
        cancelIo();
        _closed = true;
        ++_driver.closed;
        // Clears the current device only if no newer one took its place.
        if (_driver._current == this)
            _driver._current = nullptr;
        return 0;
    }

    void deliver(const QByteArray& bytes)
    {
        // Bytes beyond the read buffer's size are dropped: 40 bytes into a 32-byte buffer complete
        // with 32.
        size_t n = std::min(static_cast<size_t>(bytes.size()), _size);
        std::memcpy(_buffer, bytes.constData(), n);
        Completion done = std::move(_read);
        _read = nullptr;
        post(std::move(done), 0, n);
    }

    bool hasRead() const { return static_cast<bool>(_read); }

private:
    void post(Completion c, int error, size_t bytes)
    {
        // Completions are tied to the driver's _context rather than the device, so they still run
        // after the device is destroyed, but only from the event loop.
        QTimer::singleShot(0, &_driver._context, [c = std::move(c), error, bytes] { c(error, bytes); });
    }

    FakeDriver& _driver;
    bool _closed = false;
    char* _buffer = nullptr;
    size_t _size = 0;
    Completion _read;
};

FakeDriver::FakeDriver()
{
    // Keeps the replaced opener so the destructor can restore it. Every open through this one
    // succeeds with error 0.
    _previous = kiv::setPacketDeviceOpener([this](const QString&, int& error) -> std::unique_ptr<kiv::PacketDevice> {
        error = 0;
        return std::make_unique<Device>(*this);
    });
}

FakeDriver::~FakeDriver()
{
    kiv::setPacketDeviceOpener(std::move(_previous));
}

void FakeDriver::deliver(const QByteArray& bytes)
{
    // Bytes go to the current device's waiting read, or else wait in order in _queued for the next
    // read.
    if (_current && _current->hasRead())
        _current->deliver(bytes);
    else
        _queued.append(bytes);
}

void FakeDriver::completeHeldWrites()
{
    // Takes the held list first, so _held is empty when the posted completions run and each held
    // write completes once.
    std::vector<std::function<void()>> held;
    held.swap(_held);
    for (auto& f : held)
        QTimer::singleShot(0, &_context, f);
}

void FakeDriver::deliverToOrphans(const QByteArray& bytes)
{
    std::vector<Orphan> orphans;
    orphans.swap(_orphans);
    for (Orphan& o : orphans) {
        // Each orphan gets the same bytes, cut to its own buffer size.
        size_t n = std::min(static_cast<size_t>(bytes.size()), o.size);
        std::memcpy(o.buffer, bytes.constData(), n);
        QTimer::singleShot(0, &_context, [c = std::move(o.completion), n] { c(0, n); });
    }
}

bool FakeDriver::hasPendingRead() const
{
    return _current && _current->hasRead();
}

Netns::Netns()
    : _name(uniqueName(QStringLiteral("kivd-")))
{
    // _ok records whether `ip netns add` exited 0, and the destructor deletes the namespace only
    // then.
    _ok = run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("add"), _name}) == 0;
}

Netns::~Netns()
{
    if (_ok)
        run(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("del"), _name});
}

bool Netns::ip(const QStringList& args)
{
    QString out;
    // A failure is reported as a non-fatal test failure carrying ip's merged output, and the call
    // returns false.
    int rc = run(QStringLiteral("ip"), QStringList{QStringLiteral("-n"), _name} + args, &out);
    if (rc != 0)
        ADD_FAILURE() << "ip -n " << _name.toStdString() << " " << args.join(' ').toStdString() << ": "
                      << out.toStdString();
    return rc == 0;
}

Netns::Enter::Enter(const Netns& ns) : Enter(ns.name()) {}

Netns::Enter::Enter(const QString& name) : _entry(name) {}

Netns::Enter::~Enter()
{
    // Failing to leave is reported as a test failure with errno's text rather than thrown.
    if (!_entry.leave())
        ADD_FAILURE() << "cannot return to the test's network namespace: " << std::strerror(errno);
}

} // namespace kivtest
