#pragma once
// A small read-only view of a cJSON tree: every value holds the tree it came from, and every
// operation works on a null value and gives its default.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

struct cJSON;

namespace kiv {

class JsonValue {
public:
    JsonValue() = default;
    JsonValue(std::shared_ptr<cJSON> tree, const cJSON* node);

    bool isNull() const { return !_node; }
    bool isNumber() const;
    bool isString() const;
    bool isArray() const;
    bool isObject() const;
    double toDouble(double def = 0) const;
    QString toString(const QString& def = QString()) const;
    // The string's bytes as cJSON decoded them.
    QByteArray toBytes() const;
    JsonValue toArray() const { return isArray() ? *this : JsonValue(); }
    JsonValue toObject() const { return isObject() ? *this : JsonValue(); }
    // Member names compare without regard to letter case, as cJSON's lookup does.
    JsonValue member(const char* name) const;
    bool contains(const char* name) const { return !member(name).isNull(); }
    QList<QByteArray> keys() const;
    bool isEmptyObject() const;
    int size() const;
    bool isEmptyArray() const { return size() == 0; }
    JsonValue at(int index) const;
    // Member name of this value inside its object.
    QByteArray name() const;

private:
    std::shared_ptr<cJSON> _tree;
    const cJSON* _node = nullptr;
};

class JsonDocument {
public:
    struct Error {
        int code = 0;
        qint64 offset = 0;
        QString text() const { return QStringLiteral("JSON parse error around offset %1").arg(offset); }
    };

    // Parses the text up to its first NUL (cJSON stops after the first value).
    static JsonDocument parse(const QByteArray& text, Error& error);

    bool isNull() const { return !_tree; }
    bool isObject() const;
    JsonValue object() const;

private:
    std::shared_ptr<cJSON> _tree;
};

} // namespace kiv
