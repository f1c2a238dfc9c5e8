#pragma once

// Every generated class with a filler, for the round-trip tests; the catalogue itself is
// generated from the module descriptions (yanggen.py --catalogue).
#include "yang/CommonName.h"
#include "yang/YangBase.h"
#include "yang/YangLink.h"

#include <QString>
#include <QStringList>

#include <memory>

// Hands out the values of one fill: every leaf gets the next number of a running counter, so
// no two leaves of one object hold the same value; variant chooses the case of every choice
// and shifts the arm of every union; without optionals, optional members, links and empty
// leaves stay absent and texts are empty.
struct YangFill {
    YangFill(int variant, bool optionals)
        : variant(variant), optionals(optionals), counter(quint64(variant) * 1000 + 1)
    {
    }

    quint64 next() { return counter++; }
    quint64 u64() { return (next() << 33) | next(); }
    int pick(int n) { return int(next() % quint64(n)); }
    // Consecutive unions take consecutive arms, each from its own count.
    int arm(int n) { return int((quint64(variant) + arms++) % quint64(n)); }
    int caseArm(int n) const { return variant % n; }
    bool flag() { return next() % 2 == 0; }
    QString text() { return optionals ? QString::fromUtf8("t%1 <\xc3\xa9&>").arg(next()) : QStringLiteral(""); }
    QByteArray bytes()
    {
        const quint64 n = next();
        return optionals ? QByteArray::number(n, 16).prepend('\0') : QByteArray("");
    }
    kiv::CommonName cname() { return kiv::CommonName(QStringLiteral("res/item[%1]").arg(next())); }
    kiv::YangLink link() { return kiv::YangLink(linkForm.arg(next())); }
    QString example(const char* const* texts, int n) { return QString::fromUtf8(texts[pick(n)]); }
    void expect(bool stored, const char* node)
    {
        if (!stored)
            refused << QString::fromUtf8(node);
    }

    const int variant;
    const bool optionals;
    quint64 counter;
    quint64 arms = 0;
    QStringList refused; // members whose setter refused the value given
    // The common name of every link, with %1 for a running number; a test that reads links
    // through real URI bindings gives a name they map.
    QString linkForm = QStringLiteral("res/item[%1]");
};

struct YangClassEntry {
    const char* className;
    const QString* name;
    const QString* namespaceUri;
    int kind;
    std::unique_ptr<kiv::YangBase> (*make)();
    void (*fill)(kiv::YangBase& object, YangFill& fill);
};

extern const YangClassEntry yangClassCatalogue[];
extern const int yangClassCatalogueSize;
