#pragma once

#include "runtime/KivInfraExport.h"

#include <QString>

#include <utility>

namespace kiv {

// An optional member: a value and an is-set flag.
template <class T>
class YangNullable {
public:
    YangNullable() : _value() {}

    bool isSet() const { return _isSet; }
    const T& value() const { return _value; }
    T& value() { return _value; }
    void set(const T& v)
    {
        _value = v;
        _isSet = true;
    }
    void set(T&& v)
    {
        _value = std::move(v);
        _isSet = true;
    }
    // Copies the value out when set; leaves out untouched otherwise.
    bool get(T& out) const
    {
        if (_isSet)
            out = _value;
        return _isSet;
    }
    void reset()
    {
        _value = T();
        _isSet = false;
    }

private:
    bool _isSet = false;
    T _value;
};

// A value of type T that restriction P allows; P::check is applied by the owning class's
// setter and by readers, not by this holder.
template <class T, class P>
class YangPrType {
public:
    using value_type = T;
    using restriction = P;

    YangPrType() : _value() {}

    const T& get() const { return _value; }
    T& ref() { return _value; }
    operator const T&() const { return _value; }
    bool set(const T& v)
    {
        if (!P::check(v))
            return false;
        _value = v;
        return true;
    }
    bool set(T&& v)
    {
        if (!P::check(v))
            return false;
        _value = std::move(v);
        return true;
    }

private:
    T _value;
};

struct YangEnumEntry {
    qint32 value;
    QString name;
};

// The (value, name) table of one enumeration, in value order.
struct KIV_INFRA_EXPORT YangEnumTable {
    const YangEnumEntry* entries;
    int count;

    bool contains(int value) const;
    bool toString(int value, QString& name) const;
    bool fromString(const QString& name, int& value) const;
};

} // namespace kiv
