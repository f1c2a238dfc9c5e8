#pragma once

// What text from outside must never do to a log a daemon wrote: hold a raw carriage return or
// NUL, or put a line at column 0 that no logger wrote (every such line is an entry's own header
// "[yy/MM/dd hh:mm:ss.zzz ...] "; a message's further lines are indented).
#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

namespace kivtest {

// log: what the daemon wrote; forged: the text of the forged entry's header.
inline ::testing::AssertionResult noForgedEntry(const QByteArray& log, const QByteArray& forged)
{
    if (log.contains('\r'))
        return ::testing::AssertionFailure() << "a raw carriage return at " << log.indexOf('\r');
    if (log.contains('\0'))
        return ::testing::AssertionFailure() << "a raw NUL at " << log.indexOf('\0');
    if (log.contains('\x1b'))
        return ::testing::AssertionFailure() << "a raw escape at " << log.indexOf('\x1b');
    static const QRegularExpression header(QStringLiteral(R"(^\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d [^\]]*\] )"));
    for (const QByteArray& line : log.split('\n')) {
        if (line.startsWith(forged))
            return ::testing::AssertionFailure() << "a forged entry: " << line.constData();
        // kivd's own lines outside the loggers (the options' usage) never start with "[".
        if (line.startsWith('[') && !header.match(QString::fromUtf8(line)).hasMatch())
            return ::testing::AssertionFailure() << "a line at column 0 that is no entry: " << line.constData();
    }
    return ::testing::AssertionSuccess();
}

} // namespace kivtest
