/*
 * Station-side helpers for the end-to-end resource tests. XmlStation sends each get or execute
 * through an Agent with fixed credentials. Each kept answer is checked twice: turned into XML by
 * the handler that CNameUriBinder picks for its common name, and decoded from the stream into the
 * typed YANG object. ResourceApp starts the application with KIV_IPC_PORT, reads the flow handle
 * and metadata result from its output, and asks it to quit when destroyed.
 * expectApplicationAttributes holds the attribute values that application's flow must show.
 */
#pragma once

// What the end-to-end tests of the resource helpers share: a station on a real kivd's management
// socket whose every answer becomes XML through the URI binding and must pass xmllint, and the C
// application (resource_app) that owns the flow the station reads.
#include "XmlLint.h"
#include "ManagementClient.h"

#include "yang/CNameUriBinder.h"
#include "yang/ZephlaneFlows.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace mgmttest {

// Every call of XmlStation uses these credentials; the test's authorization file has to grant
// their user rights.
inline const kiv::Credentials resourceStation(QStringLiteral("admin"), QStringLiteral("station-resources"), QString());

// Writes a request body with the same stream version that answers are read with, so both
// directions use one framing.
template <class T>
QByteArray streamOf(const T& object)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(kiv::ManagementRequest::StreamVersion);
    kiv::writeYangToStream(object, out);
    return bytes;
}

// Gets and executes of one station; each answer is read back and checked as XML.
class XmlStation {
public:
    explicit XmlStation(Agent& agent) : _agent(agent) {}

    // A negative rc returns at once, with no XML check and no decode. On success the stream must
    // also be fully consumed, so trailing bytes fail the expectation.
    template <class T>
    int get(const QString& commonName, T& out)
    {
        QByteArray body;
        const int rc = _agent.call(Get, resourceStation, commonName, &body);
        if (rc < 0)
            return rc;
        expectXml(commonName, body);
        QDataStream in(body);
        in.setVersion(kiv::ManagementRequest::StreamVersion);
        EXPECT_TRUE(kiv::readYangFromStream(in, out) && in.atEnd()) << commonName.toStdString();
        return rc;
    }
    // A get whose answer is not kept.
    int get(const QString& commonName) { return _agent.call(Get, resourceStation, commonName); }
    // Skips the XML check and decode when rc is negative or out is null. Unlike get, it does not
    // require the answer stream to be fully consumed.
    template <class In, class Out>
    int execute(const char* commonName, const In& input, Out* out)
    {
        QByteArray body;
        const int rc = _agent.call(Execute, resourceStation, QString::fromLatin1(commonName), &body, streamOf(input));
        if (rc < 0 || !out)
            return rc;
        expectXml(QString::fromLatin1(commonName), body);
        QDataStream in(body);
        in.setVersion(kiv::ManagementRequest::StreamVersion);
        EXPECT_TRUE(kiv::readYangFromStream(in, *out)) << commonName;
        return rc;
    }
    // Sends the request and keeps no answer at all.
    template <class In>
    int execute(const char* commonName, const In& input)
    {
        return _agent.call(Execute, resourceStation, QString::fromLatin1(commonName), nullptr, streamOf(input));
    }
    // Common name to URI, with a leading slash added when missing, then to a handler that must
    // serialize the body. ASSERT failures here return from this function only, so the caller goes
    // on to decode. Without xmllint the document is counted as unchecked instead.
    void expectXml(const QString& commonName, const QByteArray& body)
    {
        QString uri = _binder.uriFromCN(kiv::CommonName(commonName));
        if (!uri.startsWith(QLatin1Char('/')))
            uri.prepend(QLatin1Char('/'));
        std::unique_ptr<kiv::UriHandler> handler(_binder.create(uri));
        ASSERT_TRUE(handler) << commonName.toStdString() << " -> " << uri.toStdString();
        QString xml;
        ASSERT_EQ(handler->serialize(body, xml), KIV_OK) << commonName.toStdString();
        if (!kivtest::xmllintInstalled()) {
            ++_unchecked;
            return;
        }
        QString complaint;
        EXPECT_TRUE(kivtest::wellFormed(xml.toUtf8(), &complaint)) << complaint.toStdString() << xml.toStdString();
        ++_checked;
    }
    // Lets a test skip at its end when some documents were only serialized, never linted.
    int unchecked() const { return _unchecked; }
    int checked() const { return _checked; }

private:
    Agent& _agent;
    kiv::CNameUriBinder _binder{false};
    int _unchecked = 0;
    int _checked = 0;
};

// The C application with its flow; `prefix` runs it elsewhere (ip netns exec NAME).
class ResourceApp {
public:
    // With an empty prefix the application itself is the program. Otherwise the prefix's first
    // word is, with the application as an argument. Success needs a line "flow 0 HANDLE" of
    // exactly three words, then "metadata 0".
    bool start(quint16 port, const QStringList& flow, const QStringList& prefix = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(port));
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments = prefix;
        arguments << QStringLiteral(RESOURCE_APP) << flow;
        _process.start(arguments.takeFirst(), arguments);
        if (!_process.waitForStarted(10000))
            return false;
        // e.g. "flow 0 42" splits into ["flow", "0", "42"], giving handle 42.
        const QList<QByteArray> flowLine = line("flow ").split(' ');
        if (flowLine.size() != 3 || flowLine[1] != "0")
            return false;
        handle = flowLine[2].toULongLong();
        return line("metadata ") == "metadata 0";
    }
    QByteArray output() const { return _all; }
    // Asks for a clean quit first and kills only when that takes more than 5 s.
    ~ResourceApp()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        _process.write("quit\n");
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
    quint64 handle = 0;

private:
    // Polls up to 100 times, waiting up to 100 ms each, about 10 s. It searches all output so far,
    // so a start shared by two lines always returns the earlier one.
    QByteArray line(const QByteArray& start)
    {
        for (int i = 0; i < 100; ++i) {
            for (const QByteArray& l : _all.split('\n'))
                if (l.startsWith(start))
                    return l;
            _process.waitForReadyRead(100);
            _all += _process.readAllStandardOutput();
        }
        return QByteArray();
    }
    QProcess _process;
    QByteArray _all;
};

// The application's flow attributes as the station reads them: pushed RTP every 2 s, the codec
// property and both metadata values with their types.
inline void expectApplicationAttributes(const zf::FlowListGrouping::FlowElement::FlowAttributes& attributes,
                                        bool signalled)
{
    EXPECT_EQ(attributes.getMinimumMonInterval(), 2u);
    const auto& properties = attributes.getPropertiesGrouping().getProperties().getPropertys();
    ASSERT_EQ(properties.size(), 1);
    EXPECT_EQ(properties.first().getKey(), QStringLiteral("codec"));
    EXPECT_EQ(properties.first().getValue(), QStringLiteral("opus"));
    using Attribute = zf::MetadataGrouping::Metadata::Attribute;
    const auto& metadata = attributes.getMetadataGrouping().getMetadata().getAttributes();
    ASSERT_EQ(metadata.size(), 2);
    EXPECT_EQ(metadata[0].getId(), 7u);
    EXPECT_EQ(metadata[0].getDatatype(), Attribute::Attribute1Enum::String);
    EXPECT_EQ(metadata[0].getValue(), QStringLiteral("studio-7"));
    EXPECT_FALSE(metadata[0].getIsSignaled());
    EXPECT_EQ(metadata[1].getId(), 9u);
    EXPECT_EQ(metadata[1].getDatatype(), Attribute::Attribute1Enum::Uint32);
    EXPECT_EQ(metadata[1].getValue(), QStringLiteral("70000"));
    // Only whether attribute 9 is signalled varies with the caller; the other values are fixed.
    EXPECT_EQ(metadata[1].getIsSignaled(), signalled);
}

} // namespace mgmttest
