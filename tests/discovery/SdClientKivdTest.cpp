// A C application on kivclient4 against a real kivd whose DNS-SD backend is off.
#include "KivdProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(ServiceDiscoveryAgainstKivd, CClientSeesNoBackendAndTheTemplateTypes)
{
    e2e::Daemon kivd;
    ASSERT_TRUE(kivd.startServing("[DNS_SD]\nenabled=false\n")) << kivd.output().toStdString();
    QTemporaryDir templates;
    QFile::setPermissions(templates.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(kivd.port()));
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(QStringLiteral(SD_CLIENT_PROGRAM), {templates.path()});
    ASSERT_TRUE(client.waitForFinished(60000));
    const QByteArray said = client.readAll();
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 0) << said.toStdString();

    EXPECT_TRUE(kivd.waitForOutput("Invalid Backend Type/Id combination: type=NOT_SPEC, id=0", 5000));
    EXPECT_TRUE(kivd.waitForOutput("Configuration directory " + QFile::encodeName(templates.path()) + " has mode", 5000))
        << kivd.output().toStdString();
    EXPECT_EQ(kivd.stop(), 0);
}
