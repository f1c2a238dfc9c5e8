#pragma once

#include <QCoreApplication>
#include <QString>

#include <memory>

namespace kiv {

class ServerFactory;
class SlowTurnLog;

// The daemon's application object: owns the Qt event loop, starts the server when the deferral
// ends, and ends the loop with exit code 1 when an exception escapes an event handler.
class MyCoreApplication : public QCoreApplication {
    Q_OBJECT

public:
    MyCoreApplication(int& argc, char** argv, ServerFactory& factory, const QString& configFile);
    ~MyCoreApplication() override;

    bool notify(QObject* receiver, QEvent* event) override;

public Q_SLOTS:
    void runServerSlot();

private:
    bool deliver(QObject* receiver, QEvent* event);

    ServerFactory& _factory;
    QString _configFile;
    std::unique_ptr<SlowTurnLog> _slowTurns;
};

} // namespace kiv
