/*
 * Wraps a parsed cJSON tree for read-only access. JsonDocument::parse owns the root through a
 * shared_ptr whose deleter is cJSON_Delete, and every JsonValue taken from it copies that pointer,
 * so a node stays valid as long as any value from its tree lives. A value with no node answers
 * every query with its default.
 */
#include "metadata/rules/JsonDocument.h"

#include <cjson/cJSON.h>

namespace kiv {

JsonValue::JsonValue(std::shared_ptr<cJSON> tree, const cJSON* node)
    : _tree(std::move(tree))
    , _node(node)
{
}

// The low byte holds the cJSON type; the higher bits carry cJSON flags such as the reference
// markers, so they are masked off before comparing.
bool JsonValue::isNumber() const { return _node && (_node->type & 0xFF) == cJSON_Number; }
bool JsonValue::isString() const { return _node && (_node->type & 0xFF) == cJSON_String; }
bool JsonValue::isArray() const { return _node && (_node->type & 0xFF) == cJSON_Array; }
bool JsonValue::isObject() const { return _node && (_node->type & 0xFF) == cJSON_Object; }

double JsonValue::toDouble(double def) const
{
    return isNumber() ? _node->valuedouble : def;
}

QString JsonValue::toString(const QString& def) const
{
    return isString() && _node->valuestring ? QString::fromLatin1(_node->valuestring) : def;
}

QByteArray JsonValue::toBytes() const
{
    return isString() && _node->valuestring ? QByteArray(_node->valuestring) : QByteArray();
}

JsonValue JsonValue::member(const char* name) const
{
    // Only objects with at least one member are searched; a null, empty or non-object value gives
    // a null result.
    if (!_node || !_node->child || !(isObject()))
        return {};
    const cJSON* item = cJSON_GetObjectItem(_node, name);
    return item ? JsonValue(_tree, item) : JsonValue();
}

QList<QByteArray> JsonValue::keys() const
{
    QList<QByteArray> names;
    if (!isObject())
        return names;
    for (const cJSON* item = _node->child; item; item = item->next)
        if (item->string)
            names.append(QByteArray(item->string));
    return names;
}

bool JsonValue::isEmptyObject() const
{
    return !_node || !_node->child;
}

int JsonValue::size() const
{
    // cJSON_GetArraySize counts children, so for an object this is its member count, and at() then
    // walks the members in document order, which value-map parsing relies on.
    return isArray() || isObject() ? cJSON_GetArraySize(_node) : 0;
}

JsonValue JsonValue::at(int index) const
{
    if (index < 0 || index >= size())
        return {};
    const cJSON* item = cJSON_GetArrayItem(_node, index);
    return item ? JsonValue(_tree, item) : JsonValue();
}

QByteArray JsonValue::name() const
{
    return _node && _node->string ? QByteArray(_node->string) : QByteArray();
}

JsonDocument JsonDocument::parse(const QByteArray& text, Error& error)
{
    JsonDocument doc;
    error = Error();
    // constData() is NUL-terminated; cJSON reads up to the first NUL.
    cJSON* root = cJSON_Parse(text.constData());
    if (!root) {
        error.code = 100;
        const char* at = cJSON_GetErrorPtr();
        const char* begin = text.constData();
        // The error pointer becomes an offset only when it lies inside the text; otherwise the
        // offset stays 0.
        error.offset = at && at >= begin && at <= begin + text.size() ? at - begin : 0;
        return doc;
    }
    doc._tree = std::shared_ptr<cJSON>(root, cJSON_Delete);
    return doc;
}

bool JsonDocument::isObject() const
{
    return _tree && (_tree->type & 0xFF) == cJSON_Object;
}

JsonValue JsonDocument::object() const
{
    return isObject() ? JsonValue(_tree, _tree.get()) : JsonValue();
}

} // namespace kiv
