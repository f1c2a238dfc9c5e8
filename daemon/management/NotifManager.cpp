/*
 * Delivers notifications for one station host and port through a deque bounded at the buffer size,
 * with one request outstanding at a time. notify rewrites the payload against the station
 * session's root URL and queues it, and sendIfIdle posts the head. requestFinished then either
 * pops the head and keeps the station session alive, or hands it to failed. failed either waits on
 * the retry timer or, after the last interval, has the subscription manager unsubscribe the whole
 * host. _headDropped marks an outstanding notification that left the queue meanwhile, so its
 * answer does not pop the next one; after release every entry point returns at once.
 */
#include "management/NotifManager.h"

#include "management/ManagementDispatcher.h"

#include "core/CallDispatcher.h"
#include "core/ClientAttributes.h"

#include "config/DynConf.h"
#include "kiv/FunctionIds.h"
#include "log/Logger.h"
#include "runtime/ClientSessionInfo.h"

#include <algorithm>
#include <limits>

namespace kiv {

namespace {

const QString section = QStringLiteral("Notification");
// Seven waits in seconds: a post that keeps failing is retried seven times before its host is
// given up.
const QString defaultRetryTimes = QStringLiteral("1 1 1 2 4 8 16");
constexpr quint32 defaultBufferSize = 20;

// Logged URLs leave out any password.
QString urlText(const QUrl& url)
{
    return url.toString(QUrl::RemovePassword);
}

// Seconds to timer milliseconds, in 64 bits: what a timer cannot count is held to its range.
QList<qint64> readRetryIntervals(Logger& logger)
{
    // Without a loaded configuration the default list is split on spaces; an item that is not a
    // number counts as 0 seconds.
    QList<int> seconds;
    if (DynConf::initialized())
        seconds = DynConf::instance().getIntList(section, QStringLiteral("retry_times"), defaultRetryTimes);
    else
        for (const QString& s : defaultRetryTimes.split(QLatin1Char(' ')))
            seconds << s.toInt();
    constexpr qint64 timerMax = std::numeric_limits<int>::max();
    QList<qint64> intervals;
    for (int s : seconds) {
        const qint64 ms = qint64(s) * 1000;
        // Example: 3000000 seconds is 3000000000 ms, past 2147483647, so 2147483647 is used and a
        // warning logged; a negative value becomes 0, a retry as soon as the event loop runs.
        const qint64 held = std::clamp<qint64>(ms, 0, timerMax);
        if (held != ms)
            KIV_LOG(logger, LoggerBase::warn,
                    QStringLiteral("[Notification] retry_times: %1 seconds cannot be waited, %2 ms used instead")
                        .arg(s)
                        .arg(held));
        intervals << held;
    }
    return intervals;
}

quint32 readBufferSize(Logger& logger)
{
    const quint32 size = DynConf::initialized()
        ? DynConf::instance().getUInt32(section, QStringLiteral("buffer_size"), defaultBufferSize)
        : defaultBufferSize;
    // The buffer must hold at least one, since notify drops the head before pushing whenever the
    // queue already holds the buffer size.
    if (size > 0)
        return size;
    KIV_LOG(logger, LoggerBase::warn, QStringLiteral("[Notification] buffer_size 0 holds no notification, 1 used instead"));
    return 1;
}

} // namespace

NotifManager::NotifManager(NotifSubscriptionManagerInterface* manager, ClientSessionInfo& session,
                           const QString& hostKey, int replyTimeoutMs)
    : NMSAccessManager(replyTimeoutMs)
    , _retryIntervals(readRetryIntervals(_logger))
    , _bufferSize(readBufferSize(_logger))
    , _sessionId(session.getId())
    , _manager(manager)
    , _hostKey(hostKey)
{
    // Single shot: each failure starts one wait, and the retry itself happens in onTimeout through
    // sendIfIdle.
    _retryTimer.setSingleShot(true);
    connect(&_retryTimer, &QTimer::timeout, this, &NotifManager::onTimeout);
}

NotifManager::~NotifManager() = default;

QString NotifManager::rootUrl() const
{
    // When the session has gone or has no credentials the root is empty, and rewriteUriElements
    // then puts relative URIs under "/".
    ClientSessionInfo* session = ClientSessionInfo::getClientSessionInfo(_sessionId);
    const auto* credentials = session ? session->getData<SessionCredentials>(SessionCredentials::clientDataKey) : nullptr;
    return credentials ? credentials->getRootUrl() : QString();
}

void NotifManager::notify(const QString& stream, const QUrl& url, const QByteArray& payload, bool)
{
    if (_released)
        return;
    PendingNotification notification{stream, url, rewriteUriElements(payload, rootUrl())};
    // Example: with the default size 20 and 20 queued, the oldest goes before the new one is
    // added; if it was the one in flight, dropHead marks it so its answer removes nothing.
    if (_queue.size() >= _bufferSize) {
        KIV_LOG(_logger, LoggerBase::warn, QStringLiteral("Notification buffer full, dropping oldest notification"));
        dropHead();
    }
    _queue.push_back(std::move(notification));
    sendIfIdle();
}

void NotifManager::removeSubscription(const QString& stream, const QUrl& url)
{
    if (_released || _queue.empty())
        return;
    // Every queued notification of the stream and URL goes, the outstanding one included.
    const auto matches = [&](const PendingNotification& n) { return n.stream == stream && n.url == url; };
    const bool head = matches(_queue.front());
    _queue.erase(std::remove_if(_queue.begin(), _queue.end(), matches), _queue.end());
    // The new head starts with no retries counted; a retry wait already running still ends in
    // onTimeout, which then sends that new head.
    if (head) {
        if (_inFlight)
            _headDropped = true;
        _retryCount = 0;
    }
}

void NotifManager::release()
{
    if (_released)
        return;
    _released = true;
    // _released is already set, so requestFinished ignores any answer arriving from now on.
    _retryTimer.stop();
    abortRequests();
    deleteLater();
}

void NotifManager::dropHead()
{
    // Called only with a non-empty queue: notify calls it when the queue holds the buffer size, at
    // least one.
    _queue.pop_front();
    if (_inFlight)
        _headDropped = true;
    _retryCount = 0;
}

void NotifManager::sendIfIdle()
{
    // A running retry timer means the head waits for its retry; onTimeout calls back here once it
    // fires.
    if (_released || _inFlight || _retryTimer.isActive())
        return;
    while (!_queue.empty()) {
        const PendingNotification& head = _queue.front();
        if (sendRequest(head.url, head.document)) {
            // Cleared here, since the request just sent carries the current head.
            _inFlight = true;
            _headDropped = false;
            KIV_LOG(_logger, LoggerBase::debug,
                    QStringLiteral("Sending notification to ") + urlText(head.url) + QStringLiteral(" for stream ")
                        + head.stream + QLatin1Char(':') + LogText::lineBreak()
                        + LogText::keepLines(QString::fromUtf8(head.document)));
            return;
        }
        // A refused request never goes out: the next notification gets its own chance.
        log_error(QStringLiteral("Could not send notification to ") + urlText(head.url) + QStringLiteral(" for stream ")
                  + head.stream + QStringLiteral(" payload ") + QString::fromUtf8(head.document));
        _queue.pop_front();
        _retryCount = 0;
    }
}

void NotifManager::keepSessionAlive()
{
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("Updating NMS session"));
    ClientSessionInfo* session = ClientSessionInfo::getClientSessionInfo(_sessionId);
    CallDispatcher* dispatcher = managementDispatcher();
    // A session without idle timer refuses; nothing to do about it here.
    if (session && dispatcher)
        dispatcher->call(*session, fid::management::KeepAlive);
}

void NotifManager::requestFinished(const QUrl&, const QString&, bool success)
{
    if (_released)
        return;
    _inFlight = false;
    // Read before clearing: the answer removes the head only when the head is still the
    // notification that was posted.
    const bool headWasSent = !_headDropped;
    _headDropped = false;
    if (success) {
        keepSessionAlive();
        // Example: A in flight, B and C queued; success pops A and posts B. Had A been dropped
        // meanwhile, B would be head and stay.
        if (headWasSent && !_queue.empty())
            _queue.pop_front();
        _retryCount = 0;
        sendIfIdle();
        return;
    }
    // The failed notification has already left the queue: the new head has its own first try.
    if (!headWasSent || _queue.empty()) {
        sendIfIdle();
        return;
    }
    failed();
}

void NotifManager::failed()
{
    const PendingNotification& head = _queue.front();
    // Example with the default seven intervals: failures one to seven wait 1, 1, 1, 2, 4, 8 and 16
    // seconds while _retryCount goes from 0 to 7; the eighth failure finds 7 >= 7 and gives up. An
    // empty list gives up at the first failure.
    if (_retryCount >= _retryIntervals.size()) {
        log_error(QStringLiteral("Failed to send notification, retry timed-out. Unsubscribing all urls with host ")
                  + head.url.host() + QStringLiteral(" and port ") + QString::number(head.url.port()));
        // The key and the log text are taken before pop_front, which leaves head dangling.
        const QString key = hostPortKey(head.url);
        _queue.pop_front();
        _retryCount = 0;
        ClientSessionInfo* session = ClientSessionInfo::getClientSessionInfo(_sessionId);
        if (session && _manager)
            _manager->unsubscribeHost(*session, key);
        // Released by now when the host's last subscription went; what is left belongs to
        // subscriptions still held.
        sendIfIdle();
        return;
    }
    log_error(QStringLiteral("Failed to send notification to ") + head.url.host() + QStringLiteral(", will retry"));
    // The head stays queued and sendIfIdle holds back while the timer runs; onTimeout resends it.
    _retryTimer.start(int(_retryIntervals[_retryCount]));
    ++_retryCount;
}

void NotifManager::onTimeout()
{
    if (!_released)
        sendIfIdle();
}

QByteArray NotifManager::rewriteUriElements(const QByteArray& payload, const QString& rootUrl)
{
    // "-uri>" ends an opening tag whose name ends in -uri; the element's text runs from there to
    // the next "</".
    static const QByteArray marker("-uri>");
    const QByteArray root = rootUrl.toUtf8();
    QByteArray out;
    out.reserve(payload.size());
    int copied = 0;
    int match;
    for (int from = 0; (match = payload.indexOf(marker, from)) >= 0;) {
        const int textStart = match + marker.size();
        const int closeStart = payload.indexOf("</", textStart);
        // With no closing tag after a marker the payload is returned unchanged, earlier rewrites
        // included.
        if (closeStart < 0)
            return payload;
        // A closing tag cut off by the document's end runs to that end.
        int closeEnd = payload.indexOf('>', closeStart);
        if (closeEnd < 0)
            closeEnd = payload.size();
        // Everything since the last closing tag, up to and including the marker, is copied as is.
        out.append(payload.constData() + copied, textStart - copied);
        const QByteArray text = payload.mid(textStart, closeStart - textStart);
        if (text.startsWith("http://") || text.startsWith("https://") || text.startsWith('/')) {
            out += text;
        } else {
            out += root;
            if (!root.endsWith('/'))
                out += '/';
            out += QString::fromLatin1(text).toUtf8().toPercentEncoding("/");
        }
        // The '>' at closeEnd is not copied here; copied points at it, so the next copy starts
        // with it.
        out.append(payload.constData() + closeStart, closeEnd - closeStart);
        copied = closeEnd;
        from = closeEnd;
    }
    // The rest after the last closing tag, or the whole payload when no marker was found.
    out.append(payload.constData() + copied, payload.size() - copied);
    return out;
}

} // namespace kiv
