#pragma once

#include <QCoreApplication>
#include <QString>

namespace kiv {

class ServerFactory;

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
    ServerFactory& _factory;
    QString _configFile;
};

} // namespace kiv
