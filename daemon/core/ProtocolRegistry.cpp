/*
 * Process-wide table of protocol descriptor sources, keyed by the name each descriptor gives.
 */
#include "core/ProtocolRegistry.h"

namespace kiv {

ProtocolRegistry& ProtocolRegistry::instance()
{
    static ProtocolRegistry registry;
    return registry;
}

void ProtocolRegistry::add(ProtocolDescriptorSource source)
{
    const ProtocolDescriptor* descriptor = source ? source() : nullptr;
    if (!descriptor)
        return;
    // The source is called once here to read the name and admin need; adding the same name twice
    // keeps the later source.
    const QString name = QString::fromLatin1(descriptor->name);
    _entries[name] = Entry{source, name, descriptor->requiresAdmin};
}

void ProtocolRegistry::remove(const QString& name)
{
    _entries.erase(name);
}

const ProtocolRegistry::Entry* ProtocolRegistry::find(const QString& name) const
{
    auto it = _entries.find(name);
    return it == _entries.end() ? nullptr : &it->second;
}

} // namespace kiv
