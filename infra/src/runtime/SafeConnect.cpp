#include "runtime/SafeConnect.h"

#include "log/Logger.h"

#include <QMetaMethod>

#include <cstdlib>

namespace kiv {

namespace {

[[noreturn]] void refuse(const QString& text)
{
    log_error(text);
    std::abort();
}

QString signatureText(const char* signature)
{
    return QString::fromLatin1(signature ? signature : "");
}

// The method named by a SIGNAL()/SLOT() string (code digit first) exists on the object.
bool hasMethod(const QObject* object, const char* signature)
{
    if (!object || !signature || !signature[0] || !signature[1])
        return false;
    QByteArray normalized = QMetaObject::normalizedSignature(signature + 1);
    const QMetaObject* meta = object->metaObject();
    if (signature[0] == '2')
        return meta->indexOfSignal(normalized.constData()) >= 0;
    return meta->indexOfMethod(normalized.constData()) >= 0;
}

} // namespace

void safeConnect(const QObject* sender, const char* signal, const QObject* receiver, const char* slot,
                 Qt::ConnectionType type)
{
    if (!QObject::connect(sender, signal, receiver, slot, type))
        refuse(QStringLiteral("Qt error while trying to connect signal [") + signatureText(signal)
               + QStringLiteral("] to slot [") + signatureText(slot) + QStringLiteral("]"));
}

// Qt also answers false when there was nothing to disconnect; only a wrong object or signature
// is a programming error worth ending the process for.
void safeDisconnect(const QObject* sender, const QObject* receiver)
{
    if (!sender || !receiver)
        refuse(QStringLiteral("Qt error while trying to disconnect receiver [")
               + (receiver ? receiver->objectName() : QString()) + QStringLiteral("] from sender [")
               + (sender ? sender->objectName() : QString()) + QStringLiteral("]"));
    QObject::disconnect(sender, nullptr, receiver, nullptr);
}

void safeDisconnect(const QObject* sender, const char* signal, const QObject* receiver, const char* slot)
{
    if (!hasMethod(sender, signal) || !hasMethod(receiver, slot))
        refuse(QStringLiteral("Qt error while trying to disconnect signal [") + signatureText(signal)
               + QStringLiteral("] to slot [") + signatureText(slot) + QStringLiteral("]"));
    QObject::disconnect(sender, signal, receiver, slot);
}

} // namespace kiv
