#pragma once

#include "xdr/CppXdr.h"

#include <QList>

#include <cstdint>

namespace kiv {

class Monitor;
class Threshold;

// The records the monitoring and threshold services pass in-process on the client dispatcher.
// They hold daemon objects and have no wire form: a call from a connection cannot carry them.
struct VmReportInfo {
    Monitor* monitor = nullptr;
    std::uint32_t sequence = 0;
};

struct MgmtThreshold {
    Threshold* threshold = nullptr; // not owned
};

struct MgmtThresholds {
    QList<Threshold*> thresholds; // not owned
};

namespace detail {

template <class T>
struct InProcessTraits {
    static constexpr std::uint32_t minWire = 0;
    static void visit(CppXdr&, const char*, T&) { throw CppXdrError(); }
};

} // namespace detail

template <>
struct XdrTraits<VmReportInfo> : detail::InProcessTraits<VmReportInfo> {
    static const char* typeName()
    {
        static const char* const name = internKivTypeName("VmReportInfo");
        return name;
    }
};

template <>
struct XdrTraits<MgmtThreshold> : detail::InProcessTraits<MgmtThreshold> {
    static const char* typeName()
    {
        static const char* const name = internKivTypeName("MgmtThreshold");
        return name;
    }
};

template <>
struct XdrTraits<MgmtThresholds> : detail::InProcessTraits<MgmtThresholds> {
    static const char* typeName()
    {
        static const char* const name = internKivTypeName("MgmtThresholds");
        return name;
    }
};

} // namespace kiv
