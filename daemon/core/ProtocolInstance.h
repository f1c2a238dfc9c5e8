#pragma once

#include "core/BasicCppFunctionsHolder.h"
#include "core/CallDispatcher.h"
#include "core/FunctionsImplementation.h"

#include "runtime/ClientSessionInfo.h"

#include <QObject>
#include <QString>

namespace kiv {

// Base of the protocol adapters. An instance registers its own operations on the protocol
// dispatcher through its holder (withdrawn when it is deleted) and calls the services on the
// service dispatcher with its own session.
class ProtocolInstance : public QObject, public FunctionsImplementation {
    Q_OBJECT

public:
    static constexpr int StopTimeoutMs = 2000;

    ProtocolInstance(const QString& name, CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher);
    ~ProtocolInstance() override;

    QString name() const override { return _name; }
    virtual bool isRunning() = 0;
    virtual int start() = 0;
    virtual int stop() = 0;

    // stop(), then waits up to 2000 ms for isRunning() to turn false while the thread's events
    // go on being processed; -9 on time-out.
    int stopWithTimeout();

protected:
    ClientSessionInfo _session;
    CallDispatcher& _serviceDispatcher;
    BasicCppFunctionsHolder<BasicFunctionFactory> _functions;

private:
    QString _name;
};

// Client-session data naming one protocol: tells the services which protocol was started.
class ProtoInfo : public ClientSessionData {
public:
    static const QString clientDataKey;
    explicit ProtoInfo(const QString& name)
        : _name(name)
    {
    }
    const QString& getName() const { return _name; }

private:
    QString _name;
};

} // namespace kiv
