#pragma once

#include "runtime/KivInfraExport.h"
#include "runtime/TNull.h"

#include <type_traits>
#include <utility>

namespace kiv {


// Type-erased core of Union: the held value lives on the heap and is destroyed and cloned
// through the operation pair of its type.
class KIV_INFRA_EXPORT UnionBase {
public:
    struct Operations {
        void (*destroy)(void* storage);
        void* (*clone)(const void* storage);
    };

    UnionBase(const UnionBase& other);
    // Takes the other's value without cloning it; the other is left empty.
    UnionBase(UnionBase&& other) noexcept;
    ~UnionBase();

    void clear();
    bool empty() const { return _index == -1; }
    int index() const { return _index; }

protected:
    UnionBase() = default;
    UnionBase& operator=(const UnionBase& other)
    {
        copy(other);
        return *this;
    }

    UnionBase& operator=(UnionBase&& other) noexcept
    {
        take(other);
        return *this;
    }

    void copy(const UnionBase& other);
    void take(UnionBase& other) noexcept;
    bool is(int i) const { return _index == i; }
    // Takes ownership of storage, which must have been made for ops.
    void store(int index, void* storage, const Operations* ops);
    void* storage() const { return _storage; }

private:
    static const Operations emptyOperations;

    void* _storage = nullptr;
    const Operations* _ops = &emptyOperations;
    int _index = -1;
};

namespace detail {

template <class T, class... Ts>
constexpr int firstPositionOf()
{
    constexpr bool same[] = {std::is_same<T, Ts>::value...};
    for (int i = 0; i < int(sizeof...(Ts)); ++i)
        if (same[i])
            return i;
    return -1;
}

template <int I, class T0, class... Ts>
struct TypeAt {
    using type = typename TypeAt<I - 1, Ts...>::type;
};
template <class T0, class... Ts>
struct TypeAt<0, T0, Ts...> {
    using type = T0;
};

// Alternatives are addressed by type: a repeated type is the alternative of its first place,
// and the index of an alternative counts distinct types only.
template <class... Ts>
struct UnionLayout {
    static constexpr int places = sizeof...(Ts);
    static constexpr int firsts[places] = {firstPositionOf<Ts, Ts...>()...};
    static constexpr bool fillers[places] = {std::is_same<Ts, TNull>::value...};

    static constexpr bool distinctAt(int p) { return firsts[p] == p && !fillers[p]; }
    static constexpr int ordinalOf(int place)
    {
        int n = 0;
        for (int q = 0; q < place; ++q)
            if (distinctAt(q))
                ++n;
        return n;
    }
    static constexpr int placeOf(int ordinal)
    {
        for (int q = 0; q < places; ++q)
            if (distinctAt(q) && ordinal-- == 0)
                return q;
        return -1;
    }
    template <class T>
    static constexpr int indexOf()
    {
        int p = firstPositionOf<T, Ts...>();
        return (p < 0 || std::is_same<T, TNull>::value) ? -1 : ordinalOf(p);
    }
};

template <class T>
struct UnionOps {
    static void destroy(void* p) { delete static_cast<T*>(p); }
    static void* clone(const void* p) { return new T(*static_cast<const T*>(p)); }
    static const UnionBase::Operations ops;
};
template <class T>
const UnionBase::Operations UnionOps<T>::ops = {&UnionOps<T>::destroy, &UnionOps<T>::clone};

} // namespace detail

// Tagged union of up to ten alternative types; index -1 when it holds nothing.
template <class T0 = TNull, class T1 = TNull, class T2 = TNull, class T3 = TNull, class T4 = TNull,
          class T5 = TNull, class T6 = TNull, class T7 = TNull, class T8 = TNull, class T9 = TNull>
class Union : public UnionBase {
    using Layout = detail::UnionLayout<T0, T1, T2, T3, T4, T5, T6, T7, T8, T9>;

public:
    // Number of distinct alternative types; also the index that stands for "empty" in the
    // serialised forms.
    static constexpr int count = Layout::ordinalOf(Layout::places);

    template <class T>
    static constexpr int indexOf()
    {
        return Layout::template indexOf<T>();
    }

    template <int K>
    using Alt = typename detail::TypeAt<Layout::placeOf(K), T0, T1, T2, T3, T4, T5, T6, T7, T8, T9>::type;

    Union() = default;
    Union(const Union&) = default;
    Union(Union&&) noexcept = default;
    Union& operator=(const Union& other)
    {
        copy(other);
        return *this;
    }
    Union& operator=(Union&& other) noexcept
    {
        take(other);
        return *this;
    }
    template <class T, class = std::enable_if_t<Layout::template indexOf<T>() >= 0>>
    Union(const T& value)
    {
        set(value);
    }
    // From a temporary alternative: moved into the union's heap copy.
    template <class T, class = std::enable_if_t<!std::is_reference<T>::value && Layout::template indexOf<T>() >= 0>>
    Union(T&& value)
    {
        set(std::move(value));
    }

    template <class T>
    void set(const T& value)
    {
        static_assert(indexOf<T>() >= 0, "not an alternative of this union");
        store(indexOf<T>(), new T(value), &detail::UnionOps<T>::ops);
    }
    template <class T, class = std::enable_if_t<!std::is_reference<T>::value>>
    void set(T&& value)
    {
        static_assert(indexOf<T>() >= 0, "not an alternative of this union");
        store(indexOf<T>(), new T(std::move(value)), &detail::UnionOps<T>::ops);
    }

    template <class T>
    bool is() const
    {
        return UnionBase::is(indexOf<T>());
    }

    template <class T>
    const T* getPtr() const
    {
        return is<T>() ? static_cast<const T*>(storage()) : nullptr;
    }
    template <class T>
    T* getPtr()
    {
        return is<T>() ? static_cast<T*>(storage()) : nullptr;
    }

    // Copies the held value when it is of type T.
    template <class T>
    bool get(T& out) const
    {
        if (const T* p = getPtr<T>()) {
            out = *p;
            return true;
        }
        return false;
    }
};

} // namespace kiv
