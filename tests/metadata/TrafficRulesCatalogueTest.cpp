// The traffic-rules model (values, descriptions, evaluation) and the metadata-definition file.
#include "metadata/rules/MetadataParser.h"
#include "metadata/rules/TrafficRulesModel.h"

#include "OutputCapture.h"
#include "core/ServerRpc.h"
#include "kiv/FunctionIds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kiv;
using namespace kiv::traffic_rules;

namespace {

// Returns the raw variant held by a temporary Value built with fromUnsigned, so the tables below
// can hold unsigned numbers of any width as plain structs.
kiv_variant_t unsignedVariant(int type, quint64 n)
{
    return *Value::fromUnsigned(type, n).variant();
}

// Wraps the text as a string variant by pointer, without copying it, so the text must outlive the
// variant; the string literals passed here do.
kiv_variant_t stringVariant(const char* text)
{
    // Value-initializing zeroes every field first, so only the type and the text pointer are set.
    kiv_variant_t v{};
    v.datatype = KIV_DATA_TYPE_STRING;
    v.u.strvalue = reinterpret_cast<unsigned char*>(const_cast<char*>(text));
    return v;
}

// The table pins down variantEquals: unsigned numbers of any width compare by value, strings
// compare case-sensitively with a null text pointer read as empty, and double or signed operands
// never equal an unsigned one.
TEST(TrafficRulesModel, VariantEquality)
{
    const kiv_variant_t u8 = unsignedVariant(KIV_DATA_TYPE_UINT8, 5);
    const kiv_variant_t u16 = unsignedVariant(KIV_DATA_TYPE_UINT16, 5);
    const kiv_variant_t u32 = unsignedVariant(KIV_DATA_TYPE_UINT32, 5);
    const kiv_variant_t u64 = unsignedVariant(KIV_DATA_TYPE_UINT64, 5);
    // 0x100000005 is 2^32 + 5, so if the comparison cut it to 32 bits it would read 5 and wrongly
    // equal the uint32 5.
    const kiv_variant_t big = unsignedVariant(KIV_DATA_TYPE_UINT64, 0x100000005ull);
    // 261 is 256 + 5, so its low 8 bits are 5; the case expects uint8 5 to differ from it, which
    // holds only if the narrow value is widened rather than the wide one cut down.
    const kiv_variant_t c261 = unsignedVariant(KIV_DATA_TYPE_UINT64, 261);
    const kiv_variant_t abc = stringVariant("abc");
    const kiv_variant_t ABC = stringVariant("ABC");
    const kiv_variant_t empty = stringVariant("");
    // A string variant whose pointer stays null; both cases that use it expect it to equal the
    // empty string, on either side.
    kiv_variant_t nullText{};
    nullText.datatype = KIV_DATA_TYPE_STRING;
    // Both the double and the int32 hold 5, yet the cases expect neither to equal an unsigned 5.
    kiv_variant_t dbl{};
    dbl.datatype = KIV_DATA_TYPE_DOUBLE;
    dbl.u.dvalue = 5;
    kiv_variant_t i32{};
    i32.datatype = KIV_DATA_TYPE_INT32;
    i32.u.lvalue = 5;

    struct Case {
        const char* name;
        const kiv_variant_t* a;
        const kiv_variant_t* b;
        bool equal;
    } cases[] = {
        {"uint8 5 == uint64 5", &u8, &u64, true},
        {"uint16 5 == uint32 5", &u16, &u32, true},
        {"uint8 5 != 261 (no truncation)", &u8, &c261, false},
        {"uint32 5 != 2^32+5", &u32, &big, false},
        {"abc != ABC", &abc, &ABC, false},
        {"abc == abc", &abc, &abc, true},
        {"null text reads as empty", &nullText, &empty, true},
        {"null text on the right", &empty, &nullText, true},
        {"string != number", &abc, &u64, false},
        {"double never equal", &dbl, &u64, false},
        {"signed never equal", &i32, &u64, false},
        {"null == null", nullptr, nullptr, true},
        {"null != value", nullptr, &u64, false},
        {"value != null", &u64, nullptr, false},
    };
    // The case name is streamed into each failure so a broken row is identified.
    for (const Case& c : cases)
        EXPECT_EQ(variantEquals(c.a, c.b), c.equal) << c.name;
    // variantTypeName gives the type names that appear in value-check error texts; an unmapped
    // code yields "<unknown>" and -1 yields "<null>".
    EXPECT_EQ(variantTypeName(4), "ulong");
    EXPECT_EQ(variantTypeName(5), "ulonglong");
    EXPECT_EQ(variantTypeName(1), "<unknown>");
    EXPECT_EQ(variantTypeName(-1), "<null>");
}

// dscpFromName accepts only upper-case aliases, for example AF41 gives 34, EF 46, CS7 56 and AF13
// 14.
TEST(TrafficRulesModel, DscpNames)
{
    EXPECT_EQ(dscpFromName("AF41"), 34u);
    EXPECT_EQ(dscpFromName("EF"), 46u);
    EXPECT_EQ(dscpFromName("CS7"), 56u);
    EXPECT_EQ(dscpFromName("AF13"), 14u);
    // A try block instead of EXPECT_THROW so the exact message text can also be compared.
    try {
        dscpFromName("af11");
        FAIL() << "lower case accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DSCP alias af11 not valid");
    }
    // DscpRuleAction refuses 64 and takes 63, the largest value a 6-bit DSCP field holds.
    EXPECT_THROW(DscpRuleAction(64), std::runtime_error);
    EXPECT_NO_THROW(DscpRuleAction(63));
}

// Two rules: the first wants attribute 1 == "video" and attribute 2 == 5; the second only 2 == 5.
std::unique_ptr<TrafficRules> twoRules()
{
    // Attribute 1 ("kind") is a string and attribute 2 ("level") an uint8, both described by
    // AnyValue so any value of their type passes the checks.
    auto a1 = std::make_shared<BasicMetadata>("kind", 1, std::make_unique<AnyValue>(KIV_DATA_TYPE_STRING));
    auto a2 = std::make_shared<BasicMetadata>("level", 2, std::make_unique<AnyValue>(KIV_DATA_TYPE_UINT8));
    // Builds one equality condition comparing the flow's value for attribute m with the constant
    // v.
    auto condition = [](SharedMetadata m, Value v) {
        auto c = std::make_unique<EqualToRuleCondition>();
        c->setAttributeOperand(std::make_unique<MdAttributeOperand>(m));
        c->setValueOperand(std::make_unique<VariantConditionOperand>(v));
        return c;
    };
    std::vector<std::unique_ptr<Rule>> rules;
    auto r1 = std::make_unique<MatchAllRule>();
    r1->addCondition(condition(a1, Value::fromString("video")));
    // The constant is a uint64 5 while the attribute is uint8, so a match relies on variantEquals
    // comparing across unsigned widths.
    r1->addCondition(condition(a2, Value::fromUnsigned(KIV_DATA_TYPE_UINT64, 5)));
    r1->addAction(std::make_unique<DscpRuleAction>(34));
    auto r2 = std::make_unique<MatchAllRule>();
    r2->addCondition(condition(a2, Value::fromUnsigned(KIV_DATA_TYPE_UINT64, 5)));
    r2->addAction(std::make_unique<DscpRuleAction>(10));
    // r1 goes in first; a flow that satisfies both rules must get r1's 34, not r2's 10.
    rules.push_back(std::move(r1));
    rules.push_back(std::move(r2));
    return makeTrafficRules(std::move(rules));
}

// evaluate returns whether a rule applied and, when one did, fills results with the DSCP of the
// first rule in list order whose conditions all hold.
TEST(TrafficRulesModel, EvaluationTakesTheFirstMatchingRule)
{
    const auto rules = twoRules();
    EXPECT_TRUE(rules->hasActions());
    kiv_variant_t video = stringVariant("video");
    kiv_variant_t audio = stringVariant("audio");
    kiv_variant_t nullText{};
    nullText.datatype = KIV_DATA_TYPE_STRING;
    kiv_variant_t level5 = unsignedVariant(KIV_DATA_TYPE_UINT8, 5);
    kiv_variant_t bytes{};
    bytes.datatype = KIV_DATA_TYPE_BYTES;

    struct Case {
        const char* name;
        std::vector<kiv_md_attribute_t> attrs;
        bool applied;
        unsigned dscp;
    } cases[] = {
        {"both rules match: the first", {{1, video, false}, {2, level5, false}}, true, 34},
        {"list order does not matter", {{2, level5, false}, {7, audio, true}, {1, video, true}}, true, 34},
        {"first fails, second matches", {{1, audio, false}, {2, level5, false}}, true, 10},
        {"attribute missing", {{1, video, false}}, false, 0},
        {"null text and an unsupported kind", {{1, nullText, false}, {2, bytes, false}}, false, 0},
        {"empty list", {}, false, 0},
    };
    // In these cases attribute 7 is not named by any rule and is ignored; a null text and a bytes
    // value match neither "video" nor 5, so no rule applies.
    for (Case& c : cases) {
        // An empty case passes a null array with a zero count, so the empty-list row also covers a
        // list with no storage.
        kiv_md_attribute_list_t list{c.attrs.size(), c.attrs.empty() ? nullptr : c.attrs.data()};
        RuleResults results;
        // The returned flag must agree with results.dscpSet in every case.
        EXPECT_EQ(rules->evaluate(RuleContext{&list}, results), c.applied) << c.name;
        EXPECT_EQ(results.dscpSet, c.applied) << c.name;
        // The DSCP is compared only when a rule applied, since it is not expected to be set
        // otherwise.
        if (c.applied) {
            EXPECT_EQ(results.dscp, c.dscp) << c.name;
        }
    }
    RuleResults results;
    // A context holding no list at all must evaluate to false instead of matching anything.
    EXPECT_FALSE(rules->evaluate(RuleContext{nullptr}, results)) << "no list at all";

    // A rule set built from an empty vector reports no actions and never applies.
    const auto none = makeTrafficRules({});
    EXPECT_FALSE(none->hasActions());
    EXPECT_FALSE(none->evaluate(RuleContext{nullptr}, results));
}

TEST(TrafficRulesModel, ValueChecks)
{
    // A uint8 value list whose only allowed value is 44.
    ValueList list(KIV_DATA_TYPE_UINT8);
    list.append(Value::fromUnsigned(KIV_DATA_TYPE_UINT8, 44));
    // A uint64 44 passes because the list compares by value across unsigned widths.
    EXPECT_TRUE(list.checkValue(Value::fromUnsigned(KIV_DATA_TYPE_UINT64, 44)).ok);
    EXPECT_EQ(list.checkValue(Value::fromUnsigned(KIV_DATA_TYPE_UINT64, 45)).message, "value out of range");
    // A string against a uint8 list fails with a message naming both the expected and the
    // effective type names.
    EXPECT_EQ(list.checkValue(Value::fromString("x")).message, "incompatible type (expected:uchar, effective=string)");
    AnyValue any(KIV_DATA_TYPE_UINT8);
    // AnyValue checks only the kind of value, not its width: 300 passes for uint8 although it
    // needs 9 bits.
    EXPECT_TRUE(any.checkValue(Value::fromUnsigned(KIV_DATA_TYPE_UINT64, 300)).ok) << "no width check";
    // UndefinedValueInfo accepts any value, even a string.
    EXPECT_TRUE(UndefinedValueInfo().checkValue(Value::fromString("x")).ok);
}

// One metadata-definition file with one attribute array.
std::string file(const std::string& attributes, const std::string& version = "1.5",
                 const std::string& source = "\"Orvan\"")
{
    // Builds {"version": V, "metadata": [{"source": S, "attribute": [A]}]} with the version and
    // source spliced in raw, so callers can pass unquoted, non-numeric or malformed text; the
    // default version is 1.5.
    return "{\"version\": " + version + ", \"metadata\": [{\"source\": " + source + ", \"attribute\": [" + attributes
           + "]}]}";
}

// One parser input, whether it must load, and a substring the captured output must contain; an
// empty line means only validity is checked.
struct ParserCase {
    const char* name;
    std::string text;
    bool valid;
    std::string line; // expected in the error output
};

TEST(MetadataParser, FilesAndTheirErrors)
{
    // Prefix of every per-attribute error; the attribute's index in the array follows it.
    const std::string attrErr = "MetadataParser: in attribute[";
    // Member names match in any case but the source value must match exactly; the version must be
    // a number in [1,2); text after the root object is ignored; a missing metadata array gives the
    // same message as two entries; ids are read as numbers and cut to 32-bit integers, so 2.7
    // collides with 2 and 4294967301 (2^32 + 5) with 5.
    const std::vector<ParserCase> cases = {
        {"empty catalogue", file(""), true, ""},
        {"capital member names", "{\"VERSION\": 1, \"Metadata\": [{\"SOURCE\": \"Orvan\", \"attribute\": []}]}", true, ""},
        {"version 1.99", file("", "1.99"), true, ""},
        {"trailing text ignored", file("") + " garbage", true, ""},
        {"not JSON", "{\"version\": 1, \"metadata\" [}", false,
         "MetadataParser: the document is not a valid JSON. Error: JSON parse error around offset 26. Offset 26"},
        {"root is an array", "[1]", false, "MetadataParser: expecting root object"},
        {"empty root", "{}", false, "MetadataParser: root object is empty"},
        {"version a string", "{\"version\": \"1\"}", false, "MetadataParser: version tag not found or not a valid number"},
        {"version 2", file("", "2"), false,
         "MetadataParser: unsupported version 2.0. Supported versions in range: [1,2)"},
        {"version 0.5", file("", "0.5"), false, "MetadataParser: unsupported version 0.5"},
        {"version huge", file("", "1e400"), false, "MetadataParser: unsupported version"},
        {"no metadata", "{\"version\": 1}", false,
         "MetadataParser: metadata tag contains more than one element in the array. KIV supports only one definition of "
         "metadata attributes."},
        {"two metadata", "{\"version\": 1, \"metadata\": [{}, {}]}", false, "metadata tag contains more than one"},
        {"source lower case", file("", "1", "\"orvan\""), false,
         "MetadataParser: company tag not found or not matching to Orvan"},
        {"attribute missing", "{\"version\": 1, \"metadata\": [{\"source\": \"Orvan\"}]}", false,
         "MetadataParser: attribute tag not found or not an array"},
        {"attribute not an object", file("1"), false, attrErr + "0] is not an object"},
        {"id missing", file("{\"name\": \"a\", \"type\": \"uint8\"}"), false,
         attrErr + "0]: id tag not found or not an integer value"},
        {"id infinite", file("{\"id\": -1e999, \"name\": \"a\", \"type\": \"uint8\"}"), false,
         attrErr + "0]: id tag not found or not an integer value"},
        {"id beyond 64 bits", file("{\"id\": 1e20, \"name\": \"a\", \"type\": \"uint8\"}"), false,
         attrErr + "0]: id tag not found or not an integer value"},
        {"name empty", file("{\"id\": 1, \"name\": \"\", \"type\": \"uint8\"}"), false,
         attrErr + "0]: name tag not found or not a string"},
        {"type missing", file("{\"id\": 1, \"name\": \"a\"}"), false, attrErr + "0]: type tag not found or not a string"},
        {"type unknown", file("{\"id\": 1, \"name\": \"a\", \"type\": \"int\"}"), false,
         attrErr + "0]: type tag int is not valid. Should be: uint32, uint16, uint8, string, hex-string"},
        {"name twice", file("{\"id\": 1, \"name\": \"a\", \"type\": \"uint8\"}, {\"id\": 2, \"name\": \"a\", \"type\": \"uint8\"}"),
         false, attrErr + "1]: name a can only be present once."},
        {"ids 5 and 2^32+5 collide", file("{\"id\": 5, \"name\": \"a\", \"type\": \"uint8\"}, {\"id\": 4294967301, \"name\": \"b\", \"type\": \"uint8\"}"),
         false, attrErr + "1]: id 4.29497e+09 can only be present once."},
        {"id 2.7 collides with 2", file("{\"id\": 2, \"name\": \"a\", \"type\": \"uint8\"}, {\"id\": 2.7, \"name\": \"b\", \"type\": \"uint8\"}"),
         false, attrErr + "1]: id 2.7 can only be present once."},
        {"names differ in case", file("{\"id\": 1, \"name\": \"Codec\", \"type\": \"uint8\"}, {\"id\": 2, \"name\": \"codec\", \"type\": \"uint8\"}"),
         true, ""},
        {"empty value-list", file("{\"id\": 1, \"name\": \"a\", \"type\": \"uint8\", \"value-list\": []}"), false,
         attrErr + "0]: value-list is empty or is not an array."},
        {"value-map not an object", file("{\"id\": 1, \"name\": \"a\", \"type\": \"uint8\", \"value-map\": [1]}"), false,
         attrErr + "0]: value-map is empty or not an object"},
        {"hex value zz", file("{\"id\": 1, \"name\": \"a\", \"type\": \"hex-string\", \"value-list\": [\"1A\", \"zz\"]}"),
         false, "MetadataParser: hex value is incorrect: zz"},
        {"number for a string", file("{\"id\": 1, \"name\": \"a\", \"type\": \"string\", \"value-list\": [\"x\", 3]}"),
         false, attrErr + "0]: mismatch between value[1] and type string"},
        {"non-finite value", file("{\"id\": 1, \"name\": \"a\", \"type\": \"uint32\", \"value-map\": {\"x\": 1e999}}"),
         false, attrErr + "0]: mismatch between value[0] and type uint32"},
        {"non-ASCII name", file("{\"id\": 1, \"name\": \"d\xc3\xa9j\xc3\xa0\", \"type\": \"uint8\"}"), true, ""},
        {"deep nesting", std::string(2000, '[') + std::string(2000, ']'), false, "MetadataParser: the document is not a valid JSON"},
    };
    // Each case builds its own parser, so no state carries over between rows.
    for (const ParserCase& c : cases) {
        // The parser reports errors on its output during construction, so capture surrounds only
        // the constructor and is restored before any assertion prints.
        kivtest::OutputCapture capture;
        const MetadataParser parser(QByteArray::fromStdString(c.text));
        capture.restore();
        // The captured text is appended to a failure so the parser's own diagnosis is shown.
        EXPECT_EQ(parser.isValid(), c.valid) << c.name << "\n" << capture.text();
        if (!c.line.empty()) {
            EXPECT_TRUE(capture.contains(c.line)) << c.name << ": " << capture.text();
        }
    }
}

TEST(MetadataParser, DescriptionsByType)
{
    kivtest::OutputCapture capture;
    // The uint8 list is stored as 8-bit values: 300 becomes 44 (300 − 256), 7.9 becomes 7, −1
    // becomes 255; id 4294967306.9 is cut to 4294967306 = 2^32 + 10 and then to its low 32 bits,
    // 10.
    const MetadataParser parser(QByteArray::fromStdString(file(
        "{\"id\": 1, \"name\": \"level\", \"type\": \"uint8\", \"value-list\": [300, 7.9, -1]},"
        "{\"id\": 2, \"name\": \"kind\", \"type\": \"string\", \"value-list\": [\"audio\", \"video\"]},"
        "{\"id\": 3, \"name\": \"prio\", \"type\": \"uint8\", \"value-map\": {\"low\": 1, \"high\": 5}},"
        "{\"id\": 4, \"name\": \"tag\", \"type\": \"hex-string\", \"value-list\": [\"1A\"], \"value-map\": {\"x\": \"2\"}},"
        "{\"id\": 4294967306.9, \"name\": \"any\", \"type\": \"uint32\"}")));
    capture.restore();
    // Later lookups would return null on a failed parse, so the test stops here.
    ASSERT_TRUE(parser.isValid()) << capture.text();
    const Value u64 = Value::fromUnsigned(KIV_DATA_TYPE_UINT64, 0);
    auto check = [](const SharedMetadata& m, const Value& v) { return m->checkValue(v).ok; };
    auto num = [](quint64 n) { return Value::fromUnsigned(KIV_DATA_TYPE_UINT64, n); };

    const SharedMetadata level = parser.findByName("level");
    ASSERT_TRUE(level);
    // Since 300 is held as 44, 44 passes and 300 itself fails below.
    EXPECT_TRUE(check(level, num(44))) << "300 held as 44";
    EXPECT_TRUE(check(level, num(7))) << "7.9 truncated";
    EXPECT_TRUE(check(level, num(255))) << "-1 keeps its low 8 bits";
    EXPECT_FALSE(check(level, num(300)));

    const SharedMetadata kind = parser.findById(2);
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind->name(), "kind");
    EXPECT_TRUE(kind->lookupValueByName("video").found);
    // For a string attribute the value list names the values that lookups know, but checkValue
    // still accepts any string.
    EXPECT_TRUE(check(kind, Value::fromString("other"))) << "any string passes";
    EXPECT_FALSE(kind->lookupValueByName("other").found);

    const SharedMetadata prio = parser.findByName("prio");
    ASSERT_TRUE(prio);
    // A value map binds names to numbers: "high" looks up to 5, and checks accept only mapped
    // numbers, so 1 passes and 2 fails.
    const ValueLookup high = prio->lookupValueByName("high");
    ASSERT_TRUE(high.found);
    EXPECT_TRUE(variantEquals(high.value, num(5)));
    EXPECT_TRUE(check(prio, num(1)));
    EXPECT_FALSE(check(prio, num(2)));

    const SharedMetadata tag = parser.findById(4);
    ASSERT_TRUE(tag);
    // With both a list and a map, the list is used: 0x1A from "1A" passes, while the map's value 2
    // fails and its name "x" is unknown.
    EXPECT_TRUE(check(tag, num(0x1A))) << "the list wins over the map";
    EXPECT_FALSE(check(tag, num(2)));
    EXPECT_FALSE(tag->lookupValueByName("x").found);

    // Despite the variable name, id 1 is the attribute named "level".
    const SharedMetadata any = parser.findById(1u);
    EXPECT_EQ(any->name(), "level");
    ASSERT_TRUE(parser.findByName("any"));
    EXPECT_EQ(parser.findByName("any")->id(), 10u) << "2^32 + 10 keeps its low 32 bits";
    // Name lookup is case-sensitive: "Kind" does not find "kind".
    EXPECT_FALSE(parser.findByName("Kind"));
}

} // namespace

// The traffic rules find any client's flow by handle: a client connection may not reach them.
TEST(TrafficRulesFunctions, RefusedFromClientConnections)
{
    // Both function ids must be in the endpoint's daemon-only set.
    EXPECT_TRUE(kiv::ServerRpcEndpointImpl::isDaemonOnly(kiv::fid::TrafficRulesApply));
    EXPECT_TRUE(kiv::ServerRpcEndpointImpl::isDaemonOnly(kiv::fid::TrafficRulesClear));
}
