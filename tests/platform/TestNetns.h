#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// A network namespace of the test's own, with a unique name, deleted when the object goes.
class TestNetns {
public:
    TestNetns();
    ~TestNetns();
    TestNetns(const TestNetns&) = delete;
    TestNetns& operator=(const TestNetns&) = delete;

    // False, with the reason, when namespaces cannot be made here (no root or CAP_SYS_ADMIN).
    bool create(QString& reason);
    const QString& name() const { return _name; }

    // Runs `ip -n <name> <args>`; false with the output on failure.
    bool ip(const QStringList& args, QString* output = nullptr);
    // Runs the disabled test `filter` of this binary inside the namespace; its exit code, with
    // everything it printed in `output`.
    // `wrapper` is a command line put in front of the binary (setpriv, for example).
    int runInside(const QString& filter, QString& output, const QStringList& wrapper = QStringList());

private:
    QString _name;
    bool _created = false;
};

// Runs a program and gives its exit code (-1 when it cannot start), standard output in `out`.
int runProgram(const QString& program, const QStringList& args, QByteArray* out = nullptr, QByteArray* err = nullptr);
