/*
 * Expands the TLV type table into one class per type and one factory alias per class. Each row's
 * family picks a declaring macro. The single-value families become OdpValueTlv instantiations with
 * a value codec. The structured families subclass a base that does the handling, adding only the
 * type, clone and label. Two families expand to nothing because their classes come from the
 * included headers. A family with no KIV_ODP_DECLARE_ macro of its name makes the table expansion
 * fail to compile.
 */
#pragma once

// Every ODP TLV class, declared from the type table.
#include "l2/odp/OdpAddressTlvs.h"
#include "l2/odp/OdpLocationTlv.h"
#include "l2/odp/OdpTlv.h"
#include "l2/odp/OdpValueTlvs.h"

namespace kiv {

// label() is static here because OdpValueTlv::print calls Self::label(). The inherited
// constructors let a TLV be built directly from its value.
#define KIV_ODP_VALUE_CLASS(type, name, codec, text)                             \
    class name##Tlv : public OdpValueTlv<name##Tlv, codec, type> {               \
    public:                                                                      \
        using OdpValueTlv::OdpValueTlv;                                          \
        static const char* label() { return text; }                              \
    };

#define KIV_ODP_DECLARE_String(type, name, text) KIV_ODP_VALUE_CLASS(type, name, OdpStringCodec, text)
#define KIV_ODP_DECLARE_Bytes(type, name, text) KIV_ODP_VALUE_CLASS(type, name, OdpBytesCodec, text)
#define KIV_ODP_DECLARE_UInt8(type, name, text) KIV_ODP_VALUE_CLASS(type, name, OdpUIntCodec<1>, text)
#define KIV_ODP_DECLARE_UInt16(type, name, text) KIV_ODP_VALUE_CLASS(type, name, OdpUIntCodec<2>, text)
#define KIV_ODP_DECLARE_UInt24(type, name, text) KIV_ODP_VALUE_CLASS(type, name, OdpUIntCodec<3>, text)
#define KIV_ODP_DECLARE_UInt32(type, name, text) KIV_ODP_VALUE_CLASS(type, name, OdpUIntCodec<4>, text)
#define KIV_ODP_DECLARE_Hex32(type, name, text) KIV_ODP_VALUE_CLASS(type, name, KIV_ODP_HEX32, text)
// A macro name is used for this codec because the comma in its template arguments would split the
// codec argument of KIV_ODP_VALUE_CLASS. It is expanded only after argument substitution, so
// defining it below its use works.
#define KIV_ODP_HEX32 OdpUIntCodec<4, true>
#define KIV_ODP_DECLARE_PowerConsumption(type, name, text) \
    KIV_ODP_VALUE_CLASS(type, name, OdpPowerConsumptionCodec, text)

// The structured bases already do handle, compare and print. The label is a virtual here, not a
// static, because BasePowerTlv::print calls it through the base.
#define KIV_ODP_DECLARE_STRUCTURED(type, name, base, text)                           \
    class name##Tlv : public base {                                                  \
    public:                                                                          \
        unsigned short getType() const override { return type; }                    \
        OdpTlv* clone() const override { return new name##Tlv(*this); }              \
                                                                                     \
    protected:                                                                       \
        const char* label() const override { return text; }                          \
    };
#define KIV_ODP_DECLARE_AddressList(type, name, text) KIV_ODP_DECLARE_STRUCTURED(type, name, BaseAddressTlv, text)
#define KIV_ODP_DECLARE_PowerNegotiation(type, name, text) KIV_ODP_DECLARE_STRUCTURED(type, name, BasePowerTlv, text)
// Declared by hand in their own headers.
#define KIV_ODP_DECLARE_ApplianceVlans(type, name, text)
// These rows still get factory aliases below. Those aliases need classes named ApplianceVlanIdTlv
// and LocationTlv to be declared by the included headers.
#define KIV_ODP_DECLARE_Location(type, name, text)

#define KIV_ODP_DECLARE(type, name, family, text) KIV_ODP_DECLARE_##family(type, name, text)
KIV_ODP_TLV_TABLE(KIV_ODP_DECLARE)

#define KIV_ODP_FACTORY(type, name, family, text) using name##Factory = OdpTlvFactoryOf<name##Tlv>;
KIV_ODP_TLV_TABLE(KIV_ODP_FACTORY)

} // namespace kiv
