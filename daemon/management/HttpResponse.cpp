#include "management/HttpResponse.h"

#include "log/Logger.h"

#include <QRegularExpression>

#include <algorithm>

namespace kiv {

void HttpResponse::append(const char* data, qint64 size)
{
    if (size <= 0)
        return;
    _received += size;
    const qint64 room = maxKept - _kept.size();
    if (room > 0)
        _kept.append(data, int(std::min(room, size)));
}

HttpResponse::Status HttpResponse::evaluate(const QByteArray& response)
{
    // The dot stands for any character, line ends included; \d is ASCII only without the
    // Unicode option, as for 8-bit text it must be.
    static const QRegularExpression statusLine(QStringLiteral("HTTP/1.\\d (\\d+) "),
                                               QRegularExpression::DotMatchesEverythingOption);
    const int length = int(qstrnlen(response.constData(), uint(response.size())));
    const QString text = QString::fromLatin1(response.constData(), length);
    const QRegularExpressionMatch match = statusLine.match(text);
    Status status;
    if (!match.hasMatch())
        return status;
    status.code = match.captured(1);
    // Ten digits or more are no code of the 2xx range, and would not fit an int.
    bool ok = false;
    const int code = status.code.size() < 10 ? status.code.toInt(&ok) : 0;
    status.verdict = ok && code >= 200 && code <= 299 ? Status::Success : Status::Failure;
    return status;
}

bool HttpResponse::isSuccess(Logger& logger) const
{
    const Status status = evaluate(_kept);
    switch (status.verdict) {
    case Status::Success:
        KIV_LOG(logger, LoggerBase::debug, QStringLiteral("HTTP was successful: ") + status.code);
        return true;
    case Status::Failure:
        KIV_LOG(logger, LoggerBase::debug, QStringLiteral("HTTP failed: ") + status.code);
        return false;
    case Status::NoStatusLine:
        break;
    }
    KIV_LOG(logger, LoggerBase::debug,
            QStringLiteral("HTTP code not found in response: ")
                + QString::fromLatin1(_kept.constData(), int(qstrnlen(_kept.constData(), uint(_kept.size())))));
    return false;
}

} // namespace kiv
