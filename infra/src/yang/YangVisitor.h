/*
 * Maps each member type onto calls on YangReader and YangWriter, so a generated accept makes one
 * VisitorRead or VisitorWrite call per member. The kind parameter picks the path: 1 for YangBase
 * objects, which go to the reader or writer whole, and 0 for all other types, where partial
 * specializations handle nullable members, lists, unions, restricted types and scalar leaves.
 * Type-specific steps are wrapped in function pointers and passed to VisitorCore, which keeps the
 * control flow in one compiled place. Nullable and list reads reset their target first, and a
 * value reaches them only after it has been read in full.
 */
#pragma once

#include "yang/CommonName.h"
#include "capi/Union.h"
#include "yang/YangBase.h"
#include "yang/YangValues.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <type_traits>
#include <utility>

namespace kiv {

// Kind 1 means T derives from YangBase. Every other type, including YangNullable, QList, Union and
// YangPrType, is kind 0 and is matched by the partial specializations.
template <class T>
constexpr int yangVisitorKind()
{
    return std::is_base_of<YangBase, T>::value ? 1 : 0;
}

// Reads and writes one member according to its kind; every generated accept is one call per
// member. The work is done by the non-template core below so that each member type costs
// only a thin instantiation.
template <class T, int N = yangVisitorKind<T>()>
struct VisitorRead;
template <class T, int N = yangVisitorKind<T>()>
struct VisitorWrite;

namespace detail {

// Static routines only, with no state; each call gets everything it needs through its arguments.
struct KIV_INFRA_EXPORT VisitorCore {
    // Reads one value into a scratch place and, on success, stores it in the member.
    struct Sink {
        // Points at the caller's Scratch, a local of the same read call, so it lives as long as
        // the core routine runs.
        void* context;
        // Called before each list entry; optional reads pass one that does nothing.
        void (*reset)(void* context);
        void (*read)(void* context, YangReader& reader, const char* name);
        // Runs only after a complete read: it sets the optional member or appends the list entry.
        void (*commit)(void* context);
    };
    // False when the reader saw that the alternative is absent, without reading anything.
    using AltRead = bool (*)(YangReader& reader, const char* unionName, UnionBase& target);
    using AltWrite = void (*)(YangWriter& writer, const char* unionName, const UnionBase& source);
    using UnionCheck = bool (*)(const UnionBase& value);

    // named: the member is one element of its node name (so the reader may see it is absent).
    static void readOptional(YangReader& reader, const char* name, const Sink& sink, bool named);
    // Reads up to the stored count, stopping early on exhaustion, a missing named element, a
    // failed entry or an entry that did not move the reader.
    static void readList(YangReader& reader, const char* name, const Sink& sink, bool named);
    // A negative index from the reader means each alternative is tried in turn; an index equal to
    // count means empty.
    static void readUnion(YangReader& reader, const char* name, UnionBase& target, int count, const AltRead* alts,
                          UnionCheck check);
    static void writeUnion(YangWriter& writer, const char* name, const UnionBase& source, int count,
                           const AltWrite* alts);
    static int readEnum(YangReader& reader, const char* name, const YangEnumTable& table);
    static void writeEnum(YangWriter& writer, const char* name, const YangEnumTable& table, int value);
    static void readCommonName(YangReader& reader, const char* name, CommonName& value);
    static void writeChoice(YangWriter& writer, const char* name, bool empty);
};

// Whether a value of type T stands as one element of its node name in the forms that have
// elements: every scalar, and every object except groupings, choices and cases.
template <class T>
bool isNamedElement()
{
    if constexpr (std::is_base_of<YangBase, T>::value) {
        // Builds one default T per type and caches the answer in the static, so T must be
        // default-constructible.
        static const bool named = T().getType() == YangBase::Other;
        return named;
    } else {
        return true;
    }
}

inline void readLeaf(YangReader& r, const char* n, bool& v) { v = r.readBool(n); }
inline void readLeaf(YangReader& r, const char* n, quint8& v) { v = r.readUInt8(n); }
inline void readLeaf(YangReader& r, const char* n, quint16& v) { v = r.readUInt16(n); }
inline void readLeaf(YangReader& r, const char* n, qint32& v) { v = r.readInt(n); }
inline void readLeaf(YangReader& r, const char* n, quint32& v) { v = r.readUInt32(n); }
inline void readLeaf(YangReader& r, const char* n, quint64& v) { v = r.readUInt64(n); }
inline void readLeaf(YangReader& r, const char* n, QString& v) { v = r.readString(n); }
inline void readLeaf(YangReader& r, const char* n, QByteArray& v) { v = r.readBytes(n); }
// Common names go through the core, which parses the string and throws when parsing fails.
inline void readLeaf(YangReader& r, const char* n, CommonName& v) { VisitorCore::readCommonName(r, n, v); }
template <class E, class = std::enable_if_t<std::is_enum<E>::value>>
void readLeaf(YangReader& r, const char* n, E& v)
{
    // yangEnumTable is declared beside each generated enumeration and found by argument lookup.
    v = E(VisitorCore::readEnum(r, n, yangEnumTable(E())));
}

template <class T>
void writeLeaf(YangWriter& w, const char* n, const T& v)
{
    // An enum is written with both its number and its table name, so writers that keep numbers and
    // writers that keep text each get what they use.
    if constexpr (std::is_enum<T>::value)
        VisitorCore::writeEnum(w, n, yangEnumTable(T()), int(v));
    else
        w.write(n, v);
}
// This non-template overload is preferred for CommonName and writes its string form.
inline void writeLeaf(YangWriter& w, const char* n, const CommonName& v) { w.write(n, v.toString()); }

// Objects are visited under their own class's node name when they stand in a union.
template <class T>
QByteArray alternativeName(const char* unionName)
{
    // Example: in a union named x, an object alternative is visited under its own class's name and
    // a scalar alternative under x.
    if constexpr (std::is_base_of<YangBase, T>::value)
        return T::name.toUtf8();
    else
        return QByteArray(unionName);
}

template <class T>
bool canReadLeaf(YangReader& r, const char* name)
{
    using K = YangReader::LeafKind;
    // Each scalar type maps to a leaf kind; any other type, QString and CommonName included, is
    // checked as a string.
    if constexpr (std::is_enum<T>::value)
        return r.canReadLeaf(name, K::Enum, &yangEnumTable(T()));
    else if constexpr (std::is_same<T, bool>::value)
        return r.canReadLeaf(name, K::Bool, nullptr);
    else if constexpr (std::is_same<T, quint8>::value)
        return r.canReadLeaf(name, K::UInt8, nullptr);
    else if constexpr (std::is_same<T, quint16>::value)
        return r.canReadLeaf(name, K::UInt16, nullptr);
    else if constexpr (std::is_same<T, qint32>::value)
        return r.canReadLeaf(name, K::Int32, nullptr);
    else if constexpr (std::is_same<T, quint32>::value)
        return r.canReadLeaf(name, K::UInt32, nullptr);
    else if constexpr (std::is_same<T, quint64>::value)
        return r.canReadLeaf(name, K::UInt64, nullptr);
    else if constexpr (std::is_same<T, QByteArray>::value)
        return r.canReadLeaf(name, K::Bytes, nullptr);
    else
        return r.canReadLeaf(name, K::String, nullptr);
}

template <class U, int K>
bool readAlternative(YangReader& r, const char* unionName, UnionBase& target)
{
    using T = typename U::template Alt<K>;
    // Held in a QByteArray, so the pointer passed on stays valid for the whole call.
    const QByteArray name = alternativeName<T>(unionName);
    if constexpr (std::is_base_of<YangBase, T>::value) {
        // Groupings and cases are not elements, so they are tried even when the name is absent.
        if (r.isAbsent(name.constData()) && isNamedElement<T>())
            return false;
    } else {
        // A scalar asks the reader whether the next value fits its type; an enum also passes its
        // table.
        if (!canReadLeaf<T>(r, name.constData()))
            return false;
    }
    T value{};
    VisitorRead<T>::read(r, name.constData(), value);
    // The union is set only after the read returns; a throw leaves the union as it was.
    static_cast<U&>(target).set(value);
    return true;
}

template <class U, int K>
void writeAlternative(YangWriter& w, const char* unionName, const UnionBase& source)
{
    using T = typename U::template Alt<K>;
    // Valid only when K is the union's current index; writeUnion calls only the entry at that
    // index.
    VisitorWrite<T>::write(w, alternativeName<T>(unionName).constData(), *static_cast<const U&>(source).template getPtr<T>());
}

template <class U, int... K>
const VisitorCore::AltRead* alternativeReaders(std::integer_sequence<int, K...>)
{
    // One static table per union type. The trailing null keeps the array non-empty even for a
    // union with no alternatives.
    static const VisitorCore::AltRead table[] = {&readAlternative<U, K>..., nullptr};
    return table;
}

template <class U, int... K>
const VisitorCore::AltWrite* alternativeWriters(std::integer_sequence<int, K...>)
{
    static const VisitorCore::AltWrite table[] = {&writeAlternative<U, K>..., nullptr};
    return table;
}

template <class U, class P>
bool unionCheck(const UnionBase& value)
{
    // The cast gives the restriction the full union type, so it checks the union as a whole.
    return P::check(static_cast<const U&>(value));
}

template <class U>
void readUnion(YangReader& r, const char* n, U& u, VisitorCore::UnionCheck check)
{
    // Entry K of the table reads the alternative that the union reports as index K.
    VisitorCore::readUnion(r, n, u, U::count, alternativeReaders<U>(std::make_integer_sequence<int, U::count>()),
                           check);
}

} // namespace detail

template <class T>
struct VisitorRead<T, 1> {
    // Objects are handed to the reader whole; the stream reader, for one, then calls their accept.
    static void read(YangReader& r, const char* name, T& value) { r.readYangBase(name, value); }
};
template <class T>
struct VisitorWrite<T, 1> {
    // The cast selects the YangBase overload of write rather than a scalar or template one.
    static void write(YangWriter& w, const char* name, const T& value) { w.write(name, static_cast<const YangBase&>(value)); }
};

template <class T>
struct VisitorRead<T, 0> {
    static void read(YangReader& r, const char* name, T& value) { detail::readLeaf(r, name, value); }
};
template <class T>
struct VisitorWrite<T, 0> {
    static void write(YangWriter& w, const char* name, const T& value) { detail::writeLeaf(w, name, value); }
};

template <class T>
struct VisitorRead<YangNullable<T>, 0> {
    struct Scratch {
        YangNullable<T>* target;
        T value;
    };
    static void read(YangReader& r, const char* name, YangNullable<T>& member)
    {
        // Reset first, so an unset flag or a failed read leaves the member unset instead of
        // holding an older value.
        member.reset();
        Scratch s{&member, T()};
        detail::VisitorCore::Sink sink{
            &s, [](void*) {},
            [](void* c, YangReader& rr, const char* n) { VisitorRead<T>::read(rr, n, static_cast<Scratch*>(c)->value); },
            [](void* c) { static_cast<Scratch*>(c)->target->set(static_cast<Scratch*>(c)->value); }};
        // The named flag tells readOptional whether it may ask the reader about absence.
        detail::VisitorCore::readOptional(r, name, sink, detail::isNamedElement<T>());
    }
};
template <class T>
struct VisitorWrite<YangNullable<T>, 0> {
    static void write(YangWriter& w, const char* name, const YangNullable<T>& member)
    {
        // The flag always comes before the value, matching readNullableIsSet on the reading side.
        w.writeIsSet(name, member.isSet());
        if (member.isSet())
            VisitorWrite<T>::write(w, name, member.value());
    }
};

template <class T>
struct VisitorRead<QList<T>, 0> {
    struct Scratch {
        QList<T>* target;
        T entry;
    };
    static void read(YangReader& r, const char* name, QList<T>& list)
    {
        // Cleared first; entries are appended one by one on commit, so a failure keeps the entries
        // read before it.
        list.clear();
        Scratch s{&list, T()};
        detail::VisitorCore::Sink sink{
            &s, [](void* c) { static_cast<Scratch*>(c)->entry = T(); },
            [](void* c, YangReader& rr, const char* n) { VisitorRead<T>::read(rr, n, static_cast<Scratch*>(c)->entry); },
            [](void* c) { static_cast<Scratch*>(c)->target->append(static_cast<Scratch*>(c)->entry); }};
        detail::VisitorCore::readList(r, name, sink, detail::isNamedElement<T>());
    }
};
template <class T>
struct VisitorWrite<QList<T>, 0> {
    static void write(YangWriter& w, const char* name, const QList<T>& list)
    {
        // The count is written first; the stream reader checks it against the remaining data.
        w.beginList(name, list.size());
        for (const T& entry : list)
            VisitorWrite<T>::write(w, name, entry);
        w.endList(name);
    }
};

template <class... Ts>
struct VisitorRead<Union<Ts...>, 0> {
    // A plain union passes no restriction check.
    static void read(YangReader& r, const char* name, Union<Ts...>& u) { detail::readUnion(r, name, u, nullptr); }
};
template <class... Ts>
struct VisitorWrite<Union<Ts...>, 0> {
    using U = Union<Ts...>;
    static void write(YangWriter& w, const char* name, const U& u)
    {
        // The index is written, followed by the one alternative; writeUnion handles the empty
        // case.
        detail::VisitorCore::writeUnion(w, name, u, U::count,
                                        detail::alternativeWriters<U>(std::make_integer_sequence<int, U::count>()));
    }
};

template <class T, class P>
struct VisitorRead<YangPrType<T, P>, 0> {
    static void read(YangReader& r, const char* name, YangPrType<T, P>& member)
    {
        // For a union, the restriction takes part in the trial, so a candidate that fails it gives
        // way to the next alternative.
        if constexpr (std::is_base_of<UnionBase, T>::value)
            detail::readUnion(r, name, member.ref(), &detail::unionCheck<T, P>);
        else
            VisitorRead<T>::read(r, name, member.ref());
        // Checked again after the read, so a value read by index, or a scalar outside the
        // restriction, throws.
        if (!P::check(member.get()))
            throwYangReaderInvalidContent(name);
    }
};
template <class T, class P>
struct VisitorWrite<YangPrType<T, P>, 0> {
    static void write(YangWriter& w, const char* name, const YangPrType<T, P>& member)
    {
        // Without refusal the value is written as it is, even when it fails the check.
        if (w.refusesUnreadable() && !P::check(member.get()))
            throwYangWriterInvalidContent(name);
        VisitorWrite<T>::write(w, name, member.get());
    }
};

// An empty leaf: present or absent.
inline void readEmptyLeaf(YangReader& r, const char* name, bool& present) { present = r.readEmptyFalse(name); }
inline void writeEmptyLeaf(YangWriter& w, const char* name, bool present) { w.writeEmptyFalse(name, present); }

// A choice is its union of cases; the selector follows the case that was read.
template <class U, class E>
void readChoice(YangReader& r, const char* name, U& cases, E& selector)
{
    VisitorRead<U>::read(r, name, cases);
    // A choice must have a case; an empty union throws.
    if (cases.empty())
        throw YangReaderError("NULL");
    // The selector follows the case order; for example, case index 1 gives E(1).
    selector = E(cases.index());
}
template <class U>
void writeChoice(YangWriter& w, const char* name, const U& cases)
{
    // The refusal check runs first, so nothing of the choice is written when it throws.
    detail::VisitorCore::writeChoice(w, name, cases.empty());
    VisitorWrite<U>::write(w, name, cases);
}

} // namespace kiv
