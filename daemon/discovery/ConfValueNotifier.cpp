/*
 * Creates watchers of one configuration key that the receiver owns. create() connects
 * valueChanged() to the receiver's slot and subscribes the watcher to its section, and the watcher
 * emits the signal when a change report of that section includes the key.
 */
#include "discovery/ConfValueNotifier.h"

#include "config/DynConf.h"
#include "runtime/SafeConnect.h"

namespace kiv {

ConfValueNotifier* ConfValueNotifier::create(const QString& section, const QString& key, QObject* receiver,
                                             const char* slot)
{
    auto* notifier = new ConfValueNotifier(section, key, receiver);
    safeConnect(notifier, SIGNAL(valueChanged()), receiver, slot);
    // The notifier is a child of the receiver and is deleted along with it.
    DynConf::instance().subscribe(section, notifier, SLOT(sectionChangedSlot(QString, IniSection)),
                                  Qt::AutoConnection);
    return notifier;
}

ConfValueNotifier::ConfValueNotifier(const QString& section, const QString& key, QObject* parent)
    : QObject(parent)
    , _section(section)
    , _key(key)
{
}

ConfValueNotifier::~ConfValueNotifier() = default;

void ConfValueNotifier::sectionChangedSlot(const QString&, const IniSection& changes)
{
    // The subscription is for this section alone; keys compare without regard to case.
    if (changes.contains(IniKey(_key)))
        Q_EMIT valueChanged();
}

} // namespace kiv
