#pragma once

#include "config/IniKey.h"

#include <QObject>
#include <QString>

namespace kiv {

// Watches one key of one configuration section: valueChanged() when a change of the section
// touches the key. The receiver reads the new value itself.
class ConfValueNotifier : public QObject {
    Q_OBJECT

public:
    // Owned by the receiver; valueChanged() is connected to its slot (SLOT() text).
    static ConfValueNotifier* create(const QString& section, const QString& key, QObject* receiver, const char* slot);

    ConfValueNotifier(const QString& section, const QString& key, QObject* parent);
    ~ConfValueNotifier() override;

    const QString& section() const { return _section; }
    const QString& key() const { return _key; }

Q_SIGNALS:
    void valueChanged();

public Q_SLOTS:
    void sectionChangedSlot(const QString& section, const IniSection& changes);

private:
    QString _section;
    QString _key;
};

} // namespace kiv
