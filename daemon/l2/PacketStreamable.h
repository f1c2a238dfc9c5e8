#pragma once

#include "packet/PacketStream.h"

#include <QByteArray>
#include <QString>
#include <QTextStream>

#include <algorithm>
#include <memory>
#include <vector>

namespace kiv {

// One symmetric codec body: decodes, encodes or sizes, as the stream's type says.
class PacketStreamable {
public:
    virtual ~PacketStreamable();
    virtual void print(QTextStream& out) const = 0;
    // For a TLV: the value bytes available when decoding, the value length when encoding; 0 when
    // sizing.
    virtual void handle(PacketStream& stream, int length) = 0;
};

QTextStream& operator<<(QTextStream& out, const PacketStreamable& object);

// The TLV base of one protocol: Base is its TLV class, TypeInt the width of its type number.
template <class Base, class TypeInt>
class Tlv : public PacketStreamable {
public:
    virtual TypeInt getType() const = 0;
    // A deep copy owned by the caller.
    virtual Base* clone() const = 0;
    virtual int compare(const Base& other) const = 0;
};

// Orders of the value kinds TLVs compare: integers and doubles ascending, texts by UTF-16 code
// units, bytes unsigned with a proper prefix first.
template <class T>
int compareValues(const T& a, const T& b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}
int compareValues(const QString& a, const QString& b);
int compareValues(const QByteArray& a, const QByteArray& b);

// How many leading pairs of two lists of one size compare equal: equal lists (a peer repeating
// itself sends the same order) are told apart from the others without copying or sorting.
template <class ListA, class ListB, class Compare>
size_t equalPrefix(const ListA& a, const ListB& b, Compare cmp)
{
    size_t same = 0;
    while (same < a.size() && cmp(a[same], b[same]) == 0)
        ++same;
    return same;
}

// Lists of values: fewer first, then both sorted and compared element by element.
template <class T, class Less, class Compare>
int compareValueLists(const std::vector<T>& a, const std::vector<T>& b, Less less, Compare cmp)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    if (equalPrefix(a, b, cmp) == a.size())
        return 0;
    std::vector<T> x = a;
    std::vector<T> y = b;
    std::sort(x.begin(), x.end(), less);
    std::sort(y.begin(), y.end(), less);
    for (size_t i = 0; i < x.size(); ++i)
        if (int c = cmp(x[i], y[i]))
            return c;
    return 0;
}

template <class T>
int compareValueLists(const std::vector<T>& a, const std::vector<T>& b)
{
    return compareValueLists(a, b, [](const T& x, const T& y) { return compareValues(x, y) < 0; },
                             [](const T& x, const T& y) { return compareValues(x, y); });
}

inline constexpr auto compareTlvs = [](const auto& x, const auto& y) { return x->compare(*y); };

// TLV lists of either protocol: fewer first; unless the order counts, both sorted by the TLVs'
// compare; then pair by pair.
template <class TlvT>
int compareTlvLists(std::vector<const TlvT*> a, std::vector<const TlvT*> b, bool keepOrder)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    const size_t same = equalPrefix(a, b, compareTlvs);
    if (same == a.size())
        return 0;
    if (keepOrder)
        return a[same]->compare(*b[same]);
    auto less = [](const TlvT* x, const TlvT* y) { return x->compare(*y) < 0; };
    std::stable_sort(a.begin(), a.end(), less);
    std::stable_sort(b.begin(), b.end(), less);
    for (size_t i = 0; i < a.size(); ++i)
        if (int c = a[i]->compare(*b[i]))
            return c;
    return 0;
}

template <class TlvT>
std::vector<const TlvT*> tlvPointers(const std::vector<std::unique_ptr<TlvT>>& list);

// The same over the lists a packet owns: pointer lists are made only when the two differ.
template <class TlvT>
int compareTlvLists(const std::vector<std::unique_ptr<TlvT>>& a, const std::vector<std::unique_ptr<TlvT>>& b,
                    bool keepOrder)
{
    if (a.size() == b.size() && equalPrefix(a, b, compareTlvs) == a.size())
        return 0;
    return compareTlvLists(tlvPointers(a), tlvPointers(b), keepOrder);
}

template <class TlvT>
std::vector<const TlvT*> tlvPointers(const std::vector<std::unique_ptr<TlvT>>& list)
{
    std::vector<const TlvT*> out;
    out.reserve(list.size());
    for (const auto& tlv : list)
        out.push_back(tlv.get());
    return out;
}

// The text form of a streamable object, for log lines.
QString toText(const PacketStreamable& object);

} // namespace kiv
