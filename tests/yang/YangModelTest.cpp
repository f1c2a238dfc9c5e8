/*
 * Exercises the generated model classes through kt::Sample and its nested types: constants and
 * node kinds, default state, checking setters, choice setters, copy and move semantics, and
 * equality. makeFullSample supplies a reference object, and comparing with a second call shows
 * that a copy, move or self-assignment kept every member.
 */
#include "SampleFixture.h"
#include "TestSupport.h"

#include <type_traits>
#include <utility>

namespace {

using TT = kt::ThresholdConfigGrouping::ThresholdType;

TEST(YangModelTest, ClassAndModuleConstants)
{
    EXPECT_EQ(kt::Sample::Entry::namespaceUri, "urn:orvan:params:xml:ns:yang:kiv-test");
    EXPECT_EQ(kt::Sample::Entry::name, "entry");
    EXPECT_EQ(kt::Sample::Entry::moduleName, "kiv-test");
    EXPECT_EQ(kt::RpcDoThing::namespaceUri, "urn:orvan:params:xml:ns:yang:kiv-test:do-thing");
    EXPECT_EQ(kt::RpcDoThing::Input::namespaceUri, kt::RpcDoThing::namespaceUri);
    EXPECT_EQ(kt::RpcDoThing::Input::name, "input");
    EXPECT_EQ(kt::RpcDoThing::Output::name, "output");
    EXPECT_EQ(km::Modules::ModuleElement::namespaceUri, "urn:orvan:params:xml:ns:yang:kiv-modules");
    EXPECT_EQ(kivbase::NotificationBaseGrouping::name, "notification-base-grouping");
    EXPECT_EQ(kiv::NS_PREFIX, "urn:orvan:params:xml:ns:yang:");
    EXPECT_EQ(zb::description,
              "This modules holds the type definition which are shared between the endpoint and intermediate "
              "systems.");
    // These checks fail the build, not the test run, if an RPC scope becomes concrete or Sample
    // loses its virtual destructor.
    static_assert(std::is_abstract<kt::RpcDoThing>::value, "an RPC scope is never instantiated");
    static_assert(std::has_virtual_destructor<kt::Sample>::value, "deleted through the base");

    // getType reports the node's kind: Choice, Case or Grouping where the class is one, otherwise
    // Other, as for Range even though it sits inside a choice.
    EXPECT_EQ(kt::Sample().getType(), kiv::YangBase::Other);
    EXPECT_EQ(kt::ThresholdConfigGrouping().getType(), kiv::YangBase::Grouping);
    EXPECT_EQ(TT().getType(), kiv::YangBase::Choice);
    EXPECT_EQ(TT::Range().getType(), kiv::YangBase::Other);
    EXPECT_EQ(kt::Sample::Mode::Auto().getType(), kiv::YangBase::Case);
}

TEST(YangModelTest, DefaultConstructedState)
{
    kt::Sample s;
    EXPECT_FALSE(s.isNoteSet());
    EXPECT_FALSE(s.isAddressSet());
    EXPECT_FALSE(s.isOwnerLinkSet());
    EXPECT_FALSE(s.isModeSet());
    EXPECT_TRUE(s.getTags().isEmpty());
    EXPECT_TRUE(s.getEntrys().isEmpty());
    EXPECT_TRUE(s.getText().isNull());
    EXPECT_TRUE(s.getCounter().empty());
    EXPECT_EQ(s.getCheckedColour(), kt::Colour::Red);
    EXPECT_EQ(s.getId(), 0u);
    // Both outputs are preset to non-default values, so the check shows that getThresholdType
    // overwrites them: an unset choice reports SingleEdge with an empty union.
    TT::ThresholdTypeEnum selector = TT::ThresholdTypeEnum::Range;
    TT::ThresholdTypeUnion cases(TT::Range{});
    s.getThresholdConfigGrouping().getThresholdType().getThresholdType(selector, cases);
    EXPECT_EQ(selector, TT::ThresholdTypeEnum::SingleEdge);
    EXPECT_TRUE(cases.empty());

    kt::Sample other;
    other.setFlag(false);
    s.setFlag(false);
    // Comparing with a copy-constructed object checks that copying keeps equality.
    EXPECT_TRUE(s == other);
    EXPECT_TRUE(s == kt::Sample(s));
}

TEST(YangModelTest, RestrictedSettersRefuseAndKeep)
{
    kivbase::NotificationBaseGrouping n;
    EXPECT_TRUE(n.setEventTime(QStringLiteral("2013-03-04T12:30:00Z")));
    // A timestamp without a zone is refused, and the value stored before stays.
    EXPECT_FALSE(n.setEventTime(QStringLiteral("2013-03-04T12:30:00")));
    EXPECT_EQ(n.getEventTime(), "2013-03-04T12:30:00Z");

    km::Modules::ModuleElement e;
    // A day written with one digit fails the revision pattern.
    EXPECT_FALSE(e.setRevision(QStringLiteral("2011-11-7")));

    kt::Sample s;
    EXPECT_FALSE(s.setCheckedColour(kt::Colour(3)));
    EXPECT_FALSE(s.setAddress(inet::IpAddressPr::value_type(QStringLiteral("nowhere"))));
    // A refused value leaves the optional leaf absent, not set to something invalid.
    EXPECT_FALSE(s.isAddressSet());
    EXPECT_TRUE(s.setAddress(inet::IpAddressPr::value_type(QStringLiteral("192.0.2.9"))));
    inet::IpAddressPr::value_type out;
    ASSERT_TRUE(s.getAddress(out));
    EXPECT_EQ(*out.getPtr<QString>(), "192.0.2.9");
    // An empty union and an enum value outside the accepted ones are refused, while a plain number
    // is stored.
    EXPECT_FALSE(s.setCounter(zb::ZbUint32Pr::value_type()));
    EXPECT_FALSE(s.setCounter(zb::ZbUint32Pr::value_type(zb::ZbCollectFailEnum(2))));
    EXPECT_TRUE(s.setCounter(zb::ZbUint32Pr::value_type(quint32(99))));
}

TEST(YangModelTest, ChoiceSetterNeedsAgreeingSelectorAndCase)
{
    TT choice;
    TT::SingleEdge edge;
    edge.setThresholdVal(5);
    // The setter refuses a selector that disagrees with the case, a selector outside the enum, and
    // an empty case; after all three refusals the choice is still unset.
    EXPECT_FALSE(choice.setThresholdType(TT::ThresholdTypeEnum::Range, TT::ThresholdTypeUnion(edge)));
    EXPECT_FALSE(choice.setThresholdType(TT::ThresholdTypeEnum(2), TT::ThresholdTypeUnion(edge)));
    EXPECT_FALSE(choice.setThresholdType(TT::ThresholdTypeEnum::SingleEdge, TT::ThresholdTypeUnion()));
    TT::ThresholdTypeEnum sel;
    TT::ThresholdTypeUnion cases;
    choice.getThresholdType(sel, cases);
    EXPECT_TRUE(cases.empty());
    EXPECT_TRUE(choice.setThresholdType(TT::ThresholdTypeEnum::SingleEdge, TT::ThresholdTypeUnion(edge)));
    choice.getThresholdType(sel, cases);
    ASSERT_TRUE(cases.is<TT::SingleEdge>());
    EXPECT_EQ(cases.getPtr<TT::SingleEdge>()->getThresholdVal(), 5u);
}

TEST(YangModelTest, CopiesAreIndependent)
{
    kt::Sample source = makeFullSample();
    kt::Sample copy = source;
    EXPECT_TRUE(copy == source);

    // getEntrys hands out a list that can be edited apart from the object; only setEntrys changes
    // the copy, and the source keeps its two entries.
    QList<kt::Sample::Entry> entries = copy.getEntrys();
    entries[0].setKey(QStringLiteral("changed"));
    entries.append(kt::Sample::Entry());
    copy.setEntrys(entries);
    EXPECT_EQ(source.getEntrys().size(), 2);
    EXPECT_EQ(source.getEntrys()[0].getKey(), "one");
    EXPECT_TRUE(copy != source);

    kt::Sample assigned;
    assigned = source;
    source.getPropertiesGrouping().setProperties(zb::PropertiesGrouping::Properties());
    EXPECT_EQ(assigned.getPropertiesGrouping().getProperties().getPropertys().size(), 2);

    kt::Sample self = makeFullSample();
    const kt::Sample& alias = self;
    // Self-assignment through a const alias must leave every member intact.
    self = alias;
    EXPECT_TRUE(self == makeFullSample());
}

TEST(YangModelTest, MovedValuesAreTakenNotCloned)
{
    // A union leaf moved into its setter, and the object moved on, keep the union's storage:
    // an answer built once is not cloned again on its way out.
    kt::Sample s;
    zb::ZbUint32Pr::value_type counter(quint32(99));
    const quint32* held = counter.getPtr<quint32>();
    ASSERT_TRUE(s.setCounter(std::move(counter)));
    // Equal pointers prove that the setter took the union's storage by move rather than cloning
    // it.
    EXPECT_EQ(s.getCounter().getPtr<quint32>(), held);
    // A refused value stays with the caller and the leaf keeps its own.
    zb::ZbUint32Pr::value_type refused(zb::ZbCollectFailEnum(2));
    EXPECT_FALSE(s.setCounter(std::move(refused)));
    // The argument is still non-empty after a refused move, so the setter checks the value before
    // taking it.
    EXPECT_FALSE(refused.empty()); // NOLINT(bugprone-use-after-move): a refused move leaves it
    EXPECT_EQ(s.getCounter().getPtr<quint32>(), held);
    // Move construction keeps the same storage.
    kt::Sample moved(std::move(s));
    EXPECT_EQ(moved.getCounter().getPtr<quint32>(), held);

    kt::Sample full = makeFullSample();
    kt::Sample assigned;
    assigned = std::move(full);
    EXPECT_TRUE(assigned == makeFullSample());
}

TEST(YangModelTest, EqualityDiffersOnOneFlagOrNullString)
{
    kt::Sample a, b;
    a.setFlag(false);
    b.setFlag(false);
    // Setting a null note still marks it present, so a present-but-null optional differs from an
    // absent one.
    b.setNote(QString());
    EXPECT_TRUE(a != b); // an optional flag alone

    kt::Sample c, d;
    c.setFlag(false);
    d.setFlag(false);
    // The text leaf starts null, so setting it to an empty string makes the objects unequal.
    d.setText(QString(""));
    EXPECT_TRUE(c != d); // null against empty text
}

} // namespace
