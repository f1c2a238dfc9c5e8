#pragma once

#include "runtime/KivInfraExport.h"

#include <QDataStream>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTextStream>

namespace kiv {

// One element of a common name: its name and its parameters in order.
class KIV_INFRA_EXPORT CommonNameElement : public QStringList {
public:
    CommonNameElement() = default;
    explicit CommonNameElement(const QString& name) : _name(name) {}
    explicit CommonNameElement(const char* name) : _name(QString::fromLatin1(name)) {}

    const QString& getName() const { return _name; }
    void setName(const QString& name) { _name = name; }

    bool operator==(const CommonNameElement& other) const
    {
        return _name == other._name && QStringList::operator==(other);
    }
    bool operator!=(const CommonNameElement& other) const { return !(*this == other); }

    operator QString() const;

private:
    QString _name;
};

// The path-like internal name of a resource: "session/flows/flow-element[0,1,2,3,4]".
class KIV_INFRA_EXPORT CommonName : public QList<CommonNameElement> {
public:
    enum MatchType { Exact = 0, SameShape = 1, Prefix = 2 };

    // Longest text the parser accepts.
    static constexpr int MaxLength = 51200;

    CommonName() = default;
    // Throws std::runtime_error when the text does not parse.
    explicit CommonName(const QString& text);

    // For names written into the program: a text that does not parse ends the process.
    static CommonName create(const QString& text);
    static CommonName create(const char* text);

    // Replaces the content; on failure logs one line and keeps the elements read before the fault.
    bool parse(const QString& text);
    bool isValid() const;
    bool matches(const CommonName& pattern, MatchType type) const;

    QString toString() const;
    operator QString() const { return toString(); }

private:
    bool parseInto(const QString& text, QString* error);
};

KIV_INFRA_EXPORT QDataStream& operator<<(QDataStream& out, const CommonNameElement& element);
KIV_INFRA_EXPORT QDataStream& operator>>(QDataStream& in, CommonNameElement& element);
KIV_INFRA_EXPORT QTextStream& operator<<(QTextStream& out, const CommonNameElement& element);
KIV_INFRA_EXPORT QTextStream& operator<<(QTextStream& out, const CommonName& name);

} // namespace kiv

KIV_INFRA_EXPORT uint qHash(const kiv::CommonNameElement& element);
