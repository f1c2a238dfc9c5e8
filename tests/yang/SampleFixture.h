/*
 * Builds two fully populated fixture objects for the model tests: a Sample that touches every kind
 * of member, and a Modules value holding two module elements. Each call builds a fresh value the
 * same way. A test can therefore compare against a second call with == to check that a copy, move
 * or self-assignment kept every member.
 */
#pragma once

#include "yang/KivModules.h"
#include "yang/KivTest.h"

// A sample object with every member filled with a distinct value: every union arm that the
// object can show at once, lists of two, a null and an empty string, optionals present.
inline kt::Sample makeFullSample()
{
    kt::Sample s;
    // Byte-patterned numbers such as 0x01020304 make a swapped or truncated field visible in a hex
    // dump of the written stream.
    s.setId(0x01020304u);
    s.setSmall(0xfe);
    s.setMedium(0x1234);
    s.setSigned(-5);
    s.setBig(0x0102030405060708ull);
    s.setFlag(true);
    s.setText(QStringLiteral("t\xe9xt <&>"));
    // The explicit length of 3 keeps the leading zero byte; the single-argument constructor would
    // stop at the first NUL and give an empty array.
    s.setData(QByteArray("\x00\xff\x10", 3));
    s.setTarget(kiv::CommonName(QStringLiteral("session/flows/flow-element[1,2]")));
    s.setIsNMS(true);
    s.setColour(kt::Colour::LightBlue);
    s.setCheckedColour(kt::Colour::Green);
    // An empty but non-null string, so the note is present and empty rather than absent.
    s.setNote(QString(""));
    s.setAddress(inet::IpAddressPr::value_type(QStringLiteral("2001:db8::7")));
    // The counter union is given its enum arm here, not its number arm.
    s.setCounter(zb::ZbUint32Pr::value_type(zb::ZbCollectFailEnum::NotCollected));
    s.setTags({QStringLiteral("a"), QStringLiteral("b")});
    s.setOwnerLink(kiv::YangLink(QStringLiteral("clients/clients/client-element[3]")));
    s.setMemberLinks({kiv::YangLink(QStringLiteral("m/x[1]")), kiv::YangLink(QStringLiteral("m/x[2]"))});

    zb::PropertiesGrouping::Properties::Property p1, p2;
    p1.setKey(QStringLiteral("k1"));
    p1.setValue(QStringLiteral("v1"));
    p2.setKey(QStringLiteral("k2"));
    p2.setValue(QStringLiteral("v2"));
    zb::PropertiesGrouping::Properties props;
    props.setPropertys({p1, p2});
    s.getPropertiesGrouping().setProperties(props);

    using TT = kt::ThresholdConfigGrouping::ThresholdType;
    TT::Range range;
    range.setLowVal(10);
    range.setHighVal(20);
    TT choice;
    // The selector must name the same case the union holds, or the setter refuses; its result is
    // not checked here.
    choice.setThresholdType(TT::ThresholdTypeEnum::Range, TT::ThresholdTypeUnion(range));
    s.getThresholdConfigGrouping().setThresholdType(choice);
    s.getThresholdConfigGrouping().setVariable(QStringLiteral("jitter"));

    kt::Sample::Mode::Manual manual;
    manual.setSetting(QStringLiteral("fast"));
    kt::Sample::Mode mode;
    mode.setMode(kt::Sample::Mode::ModeEnum::Manual, kt::Sample::Mode::ModeUnion(manual));
    s.setMode(mode);

    kt::Sample::Entry e1, e2;
    e1.setKey(QStringLiteral("one"));
    e1.setCount(7);
    // The second entry has no count set, so the list also carries an entry with a default count.
    e2.setKey(QStringLiteral("two"));
    s.setEntrys({e1, e2});
    return s;
}

inline km::Modules makeModules()
{
    km::Modules m;
    m.setKivVersion(QStringLiteral("4.1.6.0"));
    km::Modules::ModuleElement a, b;
    a.setName(QStringLiteral("m"));
    a.setDescription(QStringLiteral("d"));
    a.setRevision(QStringLiteral("2011-11-07"));
    a.setUriPrefix(QStringLiteral("/u"));
    // Element b gets no URI prefix and an empty description, unlike a.
    b.setName(QStringLiteral("n"));
    b.setDescription(QString(""));
    b.setRevision(QStringLiteral("2012-10-22"));
    m.setModuleElements({a, b});
    return m;
}
