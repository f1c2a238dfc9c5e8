#pragma once

// An internal receiver of a server's management notifications on 0x0801 of the protocol
// dispatcher (and of its stream announcements and credentials), entered by the daemon's own
// factory as soon as the protocol dispatcher exists; and the checks of a received document.
#include "XmlLint.h"
#include "KivdProcess.h"

#include "BuiltIns.h"
#include "core/BasicCppFunctionsHolder.h"
#include "core/NotifMsg.h"
#include "core/ProtocolManager.h"
#include "core/ServerFactory.h"

#include "yang/YangXml.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace e2e {

// What the management plane would be given.
struct Receiver : kiv::FunctionsImplementation {
    struct Message {
        quint32 caller;
        kiv::NotifMsg message;
    };
    QString name() const override { return QStringLiteral("receiver"); }
    int onNotification(kiv::ClientSessionInfo& caller, const kiv::NotifMsg& message)
    {
        QMutexLocker lock(&mutex);
        messages.push_back({caller.getId(), message});
        return 0;
    }
    int onStream(kiv::ClientSessionInfo& caller, const QString& module)
    {
        QMutexLocker lock(&mutex);
        streams.append(module);
        streamCallerExternal = caller.isExternal();
        return 0;
    }
    int onCredentials(kiv::ClientSessionInfo&, const kiv_credentials_t& credentials)
    {
        QMutexLocker lock(&mutex);
        usernames.append(QString::fromUtf8(reinterpret_cast<const char*>(credentials.u.userpass.username)));
        return 0;
    }
    // The notifications of one module, from the index-th of them on.
    std::vector<Message> of(const QString& module, size_t count, int ms = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        while (true) {
            std::vector<Message> found;
            {
                QMutexLocker lock(&mutex);
                for (const Message& m : messages)
                    if (m.message.moduleName == module)
                        found.push_back(m);
            }
            if (found.size() >= count || clock.elapsed() > ms)
                return found;
            QThread::msleep(10);
        }
    }
    void clear()
    {
        QMutexLocker lock(&mutex);
        messages.clear();
    }

    QMutex mutex;
    std::vector<Message> messages;
    QStringList streams;
    bool streamCallerExternal = true;
    QStringList usernames;
};

// The daemon's factory with the receiver entered on the protocol dispatcher as soon as it
// exists, so that it also hears the services announce their streams.
class ReceivingFactory : public kiv::ServerFactoryImpl {
public:
    ReceivingFactory() { kiv::registerBuiltIns(*this); }
    kiv::ProtocolManager* createProtocolManager() override
    {
        kiv::ProtocolManager* manager = ServerFactoryImpl::createProtocolManager();
        holder = std::make_unique<kiv::BasicCppFunctionsHolder<kiv::BasicFunctionFactory>>(
            manager->getProtocolDispatcher());
        holder->add(0x0801, &receiver, &Receiver::onNotification);
        holder->add(0x0804, &receiver, &Receiver::onStream);
        holder->add(0x0901, &receiver, &Receiver::onCredentials);
        return manager;
    }
    Receiver receiver;
    std::unique_ptr<kiv::BasicCppFunctionsHolder<kiv::BasicFunctionFactory>> holder;
};

template <class N>
inline N readBack(const Receiver::Message& m)
{
    N notification;
    QString complaint;
    EXPECT_TRUE(kivtest::wellFormed(m.message.payload, &complaint)) << complaint.toStdString() << m.message.payload.toStdString();
    EXPECT_EQ(m.message.notificationName, N::name);
    EXPECT_TRUE(m.message.target.isEmpty());
    EXPECT_TRUE(kiv::xml2yang(N::namespaceUri, N::name.toLatin1().constData(), m.message.payload, notification))
        << m.message.payload.toStdString();
    return notification;
}

} // namespace e2e
