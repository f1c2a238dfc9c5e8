/*
 * Checks the binary stream form of generated YANG classes: exact bytes for null members, unions,
 * choices and optionals, a full round trip, how choice, union and enum numbers are checked, how
 * damaged input is refused, and the indented text form. Objects are written with streamBytes,
 * which throws YangWriterError for some objects that rawStreamBytes still writes. They are read
 * back with fromStreamBytes, or with readError when the thrown message itself is under test.
 * Expected bytes are compared whole, so any change to member order or field widths in the writer
 * shows up here.
 */
#include "SampleFixture.h"
#include "TestSupport.h"
#include "yang/YangTxtWriter.h"

namespace {

using TT = kt::ThresholdConfigGrouping::ThresholdType;

// Reads with the stream reader directly, so that the error text can be seen.
template <class T>
QString readError(const QByteArray& bytes, T& object)
{
    QDataStream s(bytes);
    kiv::YangStreamReader reader(s);
    try {
        // An empty name reads the object as the top-level value. The message of a thrown
        // YangReaderError is returned, and an empty QString means the read finished without
        // throwing.
        reader.readYangBase("", object);
    } catch (const kiv::YangReaderError& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

TEST(YangStreamTest, GoldenVectors)
{
    // A null event time, then the 64-bit sequence number; a document writer refuses it.
    EXPECT_EQ(rawStreamBytes(kivbase::NotificationBaseGrouping()), hexBytes("ffffffff 0000000000000000"));
    // The same default grouping that rawStreamBytes wrote above is refused here, because of its
    // null event time.
    EXPECT_THROW(streamBytes(kivbase::NotificationBaseGrouping()), kiv::YangWriterError);

    // QDataStream writes a QString as a 32-bit byte length followed by UTF-16 units, and a null
    // string as the all-ones length, so each string here is a length word followed by its units.
    EXPECT_EQ(streamBytes(makeModules()),
              hexBytes("0000000e 0034 002e 0031 002e 0036 002e 0030"
                       "00000002"
                       "00000002 006d  00000002 0064"
                       "00000014 0032 0030 0031 0031 002d 0031 0031 002d 0030 0037"
                       "00000004 002f 0075"
                       "00000002 006e  00000000"
                       "00000014 0032 0030 0031 0032 002d 0031 0030 002d 0032 0032"
                       "ffffffff"));

    // Union index then text; an empty union is the index equal to its one distinct type.
    zb::FlowDescriptorGrouping flow;
    // setSourceIp reports with a bool whether the text was taken, so a refused address stops the
    // test before a half-built flow is streamed.
    ASSERT_TRUE(flow.setSourceIp(inet::IpAddressPr::value_type(QStringLiteral("1.2.3.4"))));
    flow.setSourcePort(80);
    // 0x1234 has two distinct bytes, so their order in the output shows which byte comes first.
    flow.setDestinationPort(0x1234);
    ASSERT_TRUE(flow.setIpProtocol(zb::IpProtocol::Udp));
    EXPECT_EQ(rawStreamBytes(flow), hexBytes("00000000 0000000e 0031 002e 0032 002e 0033 002e 0034"
                                          "00000001"
                                          "0050 1234"
                                          "00000001"));

    // A choice is the index of its case, then the case's members.
    kt::ThresholdConfigGrouping config;
    TT::SingleEdge edge;
    edge.setThresholdVal(5);
    edge.setDirection(TT::SingleEdge::SingleEdge1Enum::Falling);
    TT choice;
    // The selector and the union holding the matching case are set together, and the bool result
    // is asserted so that a refused pairing stops the test.
    ASSERT_TRUE(choice.setThresholdType(TT::ThresholdTypeEnum::SingleEdge, TT::ThresholdTypeUnion(edge)));
    config.setThresholdType(choice);
    config.setVariable(QStringLiteral("v"));
    EXPECT_EQ(streamBytes(config), hexBytes("00000000 0000000000000005 00000001 00000002 0076"));
    // A default grouping writes this index and a null variable. ChoiceAndUnionIndexes feeds the
    // same bytes back to the reader.
    EXPECT_EQ(rawStreamBytes(kt::ThresholdConfigGrouping()), hexBytes("00000002 ffffffff"));
    EXPECT_THROW(streamBytes(kt::ThresholdConfigGrouping()), kiv::YangWriterError);

    // Optional: the flag byte, then the value only when set; an empty leaf is one byte.
    kt::Sample::Entry entry;
    entry.setKey(QStringLiteral("k"));
    EXPECT_EQ(streamBytes(entry), hexBytes("00000002 006b 00"));
    entry.setCount(7);
    EXPECT_EQ(streamBytes(entry), hexBytes("00000002 006b 01 00000007"));
}

TEST(YangStreamTest, FullObjectRoundTrip)
{
    const kt::Sample full = makeFullSample();
    const QByteArray bytes = streamBytes(full);
    kt::Sample back;
    ASSERT_TRUE(fromStreamBytes(bytes, back));
    EXPECT_TRUE(back == full);
    // Writing the decoded object again must reproduce the same bytes, not just an equal object, so
    // writer and reader agree on every member.
    EXPECT_EQ(streamBytes(back), bytes);
    EXPECT_EQ(back.getTarget().toString(), "session/flows/flow-element[1,2]");
    // note starts non-empty, so a getNote that left it untouched would fail. The empty but
    // non-null result shows that an empty string is kept apart from null across the stream.
    QString note = QStringLiteral("x");
    ASSERT_TRUE(back.getNote(note));
    EXPECT_TRUE(note.isEmpty() && !note.isNull());
    EXPECT_EQ(back.getEntrys().size(), 2);
    // The second entry comes back without a count, so the zero flag byte reads as unset rather
    // than as a zero value.
    EXPECT_FALSE(back.getEntrys()[1].isCountSet());

    // Trailing bytes after the object are accepted.
    kt::Sample again;
    EXPECT_TRUE(fromStreamBytes(bytes + hexBytes("deadbeef"), again));
}

TEST(YangStreamTest, ChoiceAndUnionIndexes)
{
    kt::ThresholdConfigGrouping config;
    // These are the bytes a default grouping writes. The reader refuses them with the bare message
    // NULL rather than with an index error.
    EXPECT_EQ(readError(hexBytes("00000002 ffffffff"), config), "NULL");
    // Index 5 and the all-ones index both lie outside the choice's cases, and both give the same
    // content error.
    EXPECT_EQ(readError(hexBytes("00000005 ffffffff"), config), "Invalid YANG content for threshold-type");
    EXPECT_EQ(readError(hexBytes("ffffffff ffffffff"), config), "Invalid YANG content for threshold-type");
    // Index 1 selects the range case; its two 64-bit values and the variable are read, and the
    // empty message means nothing was thrown.
    EXPECT_EQ(readError(hexBytes("00000001 0000000000000001 0000000000000002 00000002 0076"), config), "");
    TT::ThresholdTypeEnum sel;
    TT::ThresholdTypeUnion cases;
    // The selector and the union are filled together, and the union must hold the type that the
    // selector names.
    config.getThresholdType().getThresholdType(sel, cases);
    EXPECT_EQ(sel, TT::ThresholdTypeEnum::Range);
    ASSERT_TRUE(cases.is<TT::Range>());
    EXPECT_EQ(cases.getPtr<TT::Range>()->getHighVal(), 2u);

    // An empty statistic: index 2, which the restriction refuses.
    QByteArray bytes;
    {
        QDataStream s(&bytes, QIODevice::WriteOnly);
        kiv::YangStreamWriter w(s);
        // The plain VisitorWrite writes a default-constructed statistic as the bare index, with no
        // value after it.
        kiv::VisitorWrite<zb::ZbUint32Pr::value_type>::write(w, "counter", zb::ZbUint32Pr::value_type());
    }
    EXPECT_EQ(bytes, hexBytes("00000002"));
    QDataStream in(bytes);
    kiv::YangStreamReader r(in);
    // Wrapping the value in YangPrType makes the read apply ZbUint32Pr's restriction, which then
    // refuses the index just written.
    kiv::YangPrType<zb::ZbUint32Pr::value_type, zb::ZbUint32Pr> counter;
    try {
        kiv::VisitorRead<decltype(counter)>::read(r, "counter", counter);
        ADD_FAILURE() << "an empty statistic was accepted";
    } catch (const kiv::YangReaderError& e) {
        EXPECT_STREQ(e.what(), "Invalid YANG content for counter");
    }
}

TEST(YangStreamTest, EnumNumbersOutsideTheTable)
{
    const QByteArray five = hexBytes("00000005");
    QDataStream s1(five);
    kiv::YangStreamReader r1(s1);
    kt::Colour plain = kt::Colour::Red;
    // A plain enum read stores the number as it is, even when no enumerator has that value.
    kiv::VisitorRead<kt::Colour>::read(r1, "colour", plain);
    EXPECT_EQ(int(plain), 5);

    QDataStream s2(five);
    kiv::YangStreamReader r2(s2);
    // The same number read through ColourPr's check throws instead.
    kiv::YangPrType<kt::Colour, kt::ColourPr> checked;
    EXPECT_THROW(kiv::VisitorRead<decltype(checked)>::read(r2, "checked-colour", checked), kiv::YangReaderError);
}

TEST(YangStreamTest, DamagedStreamsFailAtOnce)
{
    const QByteArray good = streamBytes(makeModules());
    km::Modules m;

    // A list count far beyond the data.
    QByteArray huge = good;
    // The list count at this offset becomes 0x7fffffff, the largest positive 32-bit value. The
    // read must fail with the element's content error rather than try to fill that many entries.
    huge.replace(18, 4, hexBytes("7fffffff"));
    // Collects the messages that the failing reads below log, so they can be checked after the
    // loop.
    LogCapture log;
    EXPECT_FALSE(fromStreamBytes(huge, m));
    EXPECT_EQ(readError(huge, m), "Invalid YANG content for module-element");

    QByteArray negative = good;
    // As a signed count the all-ones word is -1, which is refused too.
    negative.replace(18, 4, hexBytes("ffffffff"));
    EXPECT_FALSE(fromStreamBytes(negative, m));

    // Cut short inside the second entry: the read stops at the end of the data.
    for (int cut : {3, 18, 40, good.size() - 1}) {
        km::Modules part;
        EXPECT_FALSE(fromStreamBytes(good.left(cut), part)) << cut;
    }
    // At least one of the truncated reads logged the stream problem with status 1.
    EXPECT_TRUE(log.take().contains("Problem reading from the stream: 1"));

    // A string length that no data backs.
    EXPECT_FALSE(fromStreamBytes(hexBytes("7ffffffe 0034"), m));
    log.take();

    QDataStream s(good.left(10));
    // stream2yang returns false and also leaves ReadCorruptData on the caller's stream, where it
    // can be checked.
    EXPECT_FALSE(kiv::stream2yang(s, m));
    EXPECT_EQ(s.status(), QDataStream::ReadCorruptData);
}

TEST(YangStreamTest, TextForm)
{
    QString text;
    QTextStream ts(&text);
    // The text form puts one member on each line as name colon value. A list is a bracketed run of
    // braced elements, and each level is indented four spaces deeper.
    ts << makeModules();
    EXPECT_EQ(text, "kiv-version: 4.1.6.0\n"
                    "module-element: [\n"
                    "    module-element: {\n"
                    "        name: m\n"
                    "        description: d\n"
                    "        revision: 2011-11-07\n"
                    "        uri-prefix: /u\n"
                    "    }\n"
                    "    module-element: {\n"
                    "        name: n\n"
                    "        description: \n"
                    "        revision: 2012-10-22\n"
                    "        uri-prefix: \n"
                    "    }\n"
                    "]\n");

    QString sample;
    QTextStream ss(&sample);
    kt::Sample s = makeFullSample();
    kt::Sample unset;
    unset.setText(QStringLiteral("hello"));
    // Both samples go into one string, so each check below may match either one. Writing the
    // nearly empty sample first supplies an unset link, printed as {NULL}, next to the full
    // sample's set link.
    ss << unset << s;
    EXPECT_TRUE(sample.contains("\ntext: hello\n"));
    EXPECT_TRUE(sample.contains("\nowner-link: {NULL}\n"));
    EXPECT_TRUE(sample.contains("\nowner-link: {\n    uri: clients/clients/client-element[3]\n}\n"));
    // Binary data prints as lowercase hex digits, and a statistic that has no value prints its
    // reason text.
    EXPECT_TRUE(sample.contains("\ndata: 00ff10\n"));
    EXPECT_TRUE(sample.contains("\ncounter: NOT COLLECTED\n"));
    EXPECT_TRUE(sample.contains("\nthreshold-config-grouping: {\n    threshold-type: {\n        range: {\n"));
}

} // namespace
