#pragma once
// xmllint (libxml2-utils) as the independent judge of the XML documents the system writes.

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

namespace kivtest {

inline bool xmllintInstalled()
{
    return !QStandardPaths::findExecutable(QStringLiteral("xmllint")).isEmpty();
}

// xmllint's verdict on a document; what it said against it goes to *complaint when asked for.
inline bool wellFormed(const QByteArray& document, QString* complaint = nullptr)
{
    QProcess lint;
    lint.start(QStringLiteral("xmllint"), {QStringLiteral("--noout"), QStringLiteral("-")});
    if (!lint.waitForStarted(5000)) {
        if (complaint)
            *complaint = QStringLiteral("xmllint did not start");
        return false;
    }
    lint.write(document);
    lint.closeWriteChannel();
    const bool finished = lint.waitForFinished(10000);
    if (complaint)
        *complaint = finished ? QString::fromLocal8Bit(lint.readAllStandardError()) : QStringLiteral("xmllint did not finish");
    return finished && lint.exitStatus() == QProcess::NormalExit && lint.exitCode() == 0;
}

} // namespace kivtest
