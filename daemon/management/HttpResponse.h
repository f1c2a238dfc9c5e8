#pragma once

#include <QByteArray>
#include <QString>

namespace kiv {

class Logger;

// What a station answered to one request: the first bytes of the answer, kept up to a bound
// (only the status line is judged, and a station may send without end), and the verdict on its
// status line.
class HttpResponse {
public:
    static constexpr int maxKept = 64 * 1024;

    // Keeps what still fits under the bound; the rest is only counted.
    void append(const char* data, qint64 size);
    void append(const QByteArray& bytes) { append(bytes.constData(), bytes.size()); }
    const QByteArray& kept() const { return _kept; }
    qint64 received() const { return _received; }

    struct Status {
        enum Verdict { Success, Failure, NoStatusLine };
        Verdict verdict = NoStatusLine;
        // The status code's digits as they came; empty without a status line.
        QString code;
    };
    // The first "HTTP/1.<digit> <digits> " anywhere in the text up to its first zero byte; a code
    // from 200 to 299 is a success.
    static Status evaluate(const QByteArray& response);

    // The verdict on what was kept, logged at debug.
    bool isSuccess(Logger& logger) const;

private:
    QByteArray _kept;
    qint64 _received = 0;
};

} // namespace kiv
