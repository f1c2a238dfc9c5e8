#pragma once

// A fixed parameter list of up to ten values: what a function that takes or
// gives several values sends, member after member, each as a value of its type.

#include "xdr/CppXdr.h"
#include "runtime/TNull.h"

#include <string>
#include <type_traits>

namespace kiv {

template <class T0 = TNull, class T1 = TNull, class T2 = TNull, class T3 = TNull, class T4 = TNull,
          class T5 = TNull, class T6 = TNull, class T7 = TNull, class T8 = TNull, class T9 = TNull>
struct Tuple {
    T0 m0;
    T1 m1;
    T2 m2;
    T3 m3;
    T4 m4;
    T5 m5;
    T6 m6;
    T7 m7;
    T8 m8;
    T9 m9;

    // The empty form: every member zero.
    Tuple() : m0(), m1(), m2(), m3(), m4(), m5(), m6(), m7(), m8(), m9() {}

    // From values: the members given are copied, the others are zero.
    explicit Tuple(const T0& v0, const T1& v1 = T1(), const T2& v2 = T2(), const T3& v3 = T3(),
                   const T4& v4 = T4(), const T5& v5 = T5(), const T6& v6 = T6(), const T7& v7 = T7(),
                   const T8& v8 = T8(), const T9& v9 = T9())
        : m0(v0), m1(v1), m2(v2), m3(v3), m4(v4), m5(v5), m6(v6), m7(v7), m8(v8), m9(v9)
    {
    }
};

template <class T0, class T1, class T2, class T3, class T4, class T5, class T6, class T7, class T8, class T9>
struct XdrTraits<Tuple<T0, T1, T2, T3, T4, T5, T6, T7, T8, T9>> {
    using Type = Tuple<T0, T1, T2, T3, T4, T5, T6, T7, T8, T9>;
    static constexpr std::uint32_t minWire = 0;

    // The members follow one another, each under the type-name name; no envelope of its own.
    template <class X>
    static void visit(X& xdr, const char*, Type& t)
    {
        member(xdr, t.m0);
        member(xdr, t.m1);
        member(xdr, t.m2);
        member(xdr, t.m3);
        member(xdr, t.m4);
        member(xdr, t.m5);
        member(xdr, t.m6);
        member(xdr, t.m7);
        member(xdr, t.m8);
        member(xdr, t.m9);
    }

    // "Tuple<" and the members' type names joined by ",", then ">"; built once.
    static const char* typeName()
    {
        static const char* const name = [] {
            std::string text = "Tuple<";
            bool first = true;
            append<T0>(text, first);
            append<T1>(text, first);
            append<T2>(text, first);
            append<T3>(text, first);
            append<T4>(text, first);
            append<T5>(text, first);
            append<T6>(text, first);
            append<T7>(text, first);
            append<T8>(text, first);
            append<T9>(text, first);
            text += '>';
            return internKivTypeName(text.c_str());
        }();
        return name;
    }

private:
    template <class X, class M>
    static void member(X& xdr, M& value)
    {
        if constexpr (!std::is_same<M, TNull>::value)
            xdrField(xdr, CppXdr::PRINT_TYPENAME, value);
    }

    template <class M>
    static void append(std::string& text, bool& first)
    {
        if constexpr (!std::is_same<M, TNull>::value) {
            if (!first)
                text += ',';
            text += XdrTraits<M>::typeName();
            first = false;
        }
    }
};

} // namespace kiv
