#pragma once

#include <QByteArray>
#include <QString>

#include <map>

namespace kiv {

class CallDispatcher;
class ProtocolInstance;

// What the daemon knows of one protocol it can run.
struct ProtocolDescriptor {
    using Creator = ProtocolInstance* (*)(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher);
    QByteArray name;
    bool requiresAdmin;
    Creator creator;
};

// Gives the protocol's descriptor (built on its first call), or null when the protocol is not
// available in this build.
using ProtocolDescriptorSource = const ProtocolDescriptor* (*)();

// The protocols the daemon can run, by name.
class ProtocolRegistry {
public:
    struct Entry {
        ProtocolDescriptorSource source;
        QString name;
        bool requiresAdmin;
        const ProtocolDescriptor* descriptor() const { return source(); }
    };
    using Map = std::map<QString, Entry>;

    // The process-wide registry; the rooms enter their protocols (registerBuiltIns).
    static ProtocolRegistry& instance();

    // A source that gives no descriptor is skipped.
    void add(ProtocolDescriptorSource source);
    void remove(const QString& name);
    const Map& entries() const { return _entries; }
    const Entry* find(const QString& name) const;

private:
    Map _entries;
};

} // namespace kiv
