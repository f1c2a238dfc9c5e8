// Rule files through the generated recognizers and the rules builder: what loads, what each
// refusal says, and that lexical errors go to the service's log.
#include "metadata/rules/MetadataParser.h"
#include "metadata/rules/RulesBuilder.h"
#include "metadata/rules/TrafficRulesLoader.h"

#include "OutputCapture.h"
#include "log/Logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kiv;
using namespace kiv::traffic_rules;

namespace {

// The catalogue every load resolves names against: app-class has a named value list, level allows
// only 1 and 2, count, video-id and label take any value of their type, and ids need not be in
// order.
const char* catalogueText = R"({"version": 1, "metadata": [{"source": "Orvan", "attribute": [
    {"id": 1, "name": "app-class", "type": "string", "value-list": ["interactive-video", "audio"]},
    {"id": 2, "name": "level", "type": "uint8", "value-list": [1, 2]},
    {"id": 3, "name": "count", "type": "uint32"},
    {"id": 12, "name": "video-id", "type": "uint32"},
    {"id": 4, "name": "label", "type": "string"}]}]})";

// Configures the service's logger once per process through the static's initializer, sending it to
// stderr so the output captured around a load includes its lexical-error lines.
Logger& serviceLogger()
{
    static bool configured = [] {
        DefaultLogBackendFactory factory;
        LoggerRepository::configure("server.services.trafficrules", "stderr", factory);
        return true;
    }();
    (void)configured;
    return LoggerRepository::getLogger("server.services.trafficrules");
}

// Result of one load: the rules on success, the exception text on refusal, and the captured output
// either way.
struct Load {
    std::unique_ptr<TrafficRules> rules;
    std::string error;
    std::string log;
};

Load load(const std::string& text)
{
    // Parsed once and shared by every load; its validity is still asserted on each call so a
    // broken catalogue shows up in every test.
    static const MetadataParser catalogue(catalogueText);
    EXPECT_TRUE(catalogue.isValid());
    Load result;
    Logger& logger = serviceLogger();
    kivtest::OutputCapture capture;
    // Refusals arrive as exceptions, so the message is kept for the tests to compare by prefix or
    // exactly.
    try {
        result.rules = loadTrafficRules(QByteArray::fromStdString(text), catalogue, logger);
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    capture.restore();
    result.log = capture.text();
    return result;
}

// One flow attribute: text when isString, otherwise a number that is sent as a uint32.
struct Attr {
    uint32_t id;
    bool isString;
    const char* text;
    quint64 number;
};

// The DSCP the rules give a flow with these attributes, -1 when none applies.
int evaluate(const TrafficRules& rules, const std::vector<Attr>& attrs)
{
    // All Values are built first and live until evaluate returns, so whatever the copied variants
    // refer to stays in place.
    std::vector<Value> values;
    std::vector<kiv_md_attribute_t> list;
    for (const Attr& a : attrs)
        values.push_back(a.isString ? Value::fromString(a.text) : Value::fromUnsigned(KIV_DATA_TYPE_UINT32, a.number));
    for (size_t i = 0; i < attrs.size(); ++i)
        list.push_back({attrs[i].id, *values[i].variant(), false});
    // With no attributes the list holds a zero count and whatever data() returns for an empty
    // vector.
    kiv_md_attribute_list_t l{list.size(), list.data()};
    RuleResults results;
    // Maps "no rule applied" to −1 so a DSCP of 0 stays distinguishable.
    return rules.evaluate(RuleContext{&l}, results) ? static_cast<int>(results.dscp) : -1;
}

TEST(TrafficRulesLoader, TheExampleFile)
{
    // The second rule compares video-id with {video-id} used as a constant, that is the alias's
    // value 12, and a # comment runs to the end of the line.
    const Load l = load("version 1.0\n"
                        "aliases\n"
                        "  video-id 12\n"
                        "match-all\n"
                        "  metadata.app-class == interactive-video\n"
                        "  metadata.{video-id} == 0x1F\n"
                        "do\n"
                        "  set dscp AF41\n"
                        "match-all metadata.{video-id} == {video-id} do set dscp 10 # trailing comment\n");
    ASSERT_TRUE(l.rules) << l.error;
    EXPECT_TRUE(l.rules->hasActions());
    // app-class interactive-video with video-id 31 (0x1F) meets every condition of the first rule,
    // giving AF41 = 34.
    EXPECT_EQ(evaluate(*l.rules, {{1, true, "interactive-video", 0}, {12, false, "", 31}}), 34);
    // "audio" fails the first rule, and 31 is not 12, so the second rule fails too.
    EXPECT_EQ(evaluate(*l.rules, {{1, true, "audio", 0}, {12, false, "", 31}}), -1);
    // Only the second rule holds, since video-id equals 12, giving DSCP 10.
    EXPECT_EQ(evaluate(*l.rules, {{12, false, "", 12}}), 10);
    EXPECT_EQ(evaluate(*l.rules, {}), -1);
}

TEST(TrafficRulesLoader, FilesThatLoad)
{
    // The cases show that blanks may surround the version dot, strings may span lines, identifiers
    // that begin with keywords stay identifiers, an alias to an id outside the catalogue takes any
    // constant, and CS1 means 8.
    struct Case {
        const char* name;
        std::string text;
        std::vector<Attr> attrs;
        int dscp;
    } cases[] = {
        {"only the version line", "version 1.0", {}, -1},
        {"version without blanks around the dot", "version 1 . 0\n", {}, -1},
        {"hex upper and lower case", "version 1.0 match-all metadata.count == 0x1f metadata.count == 0x1F do set dscp EF",
         {{3, false, "", 31}}, 46},
        {"string over two lines", "version 1.0 match-all metadata.label == \"a\nb\" do set dscp 8", {{4, true, "a\nb", 0}}, 8},
        {"empty string", "version 1.0 match-all metadata.label == \"\" do set dscp 8", {{4, true, "", 0}}, 8},
        {"any string for a listed string attribute", "version 1.0 match-all metadata.app-class == \"other\" do set dscp 63",
         {{1, true, "other", 0}}, 63},
        {"alias id not in the catalogue takes any constant",
         "version 1.0 aliases x 99 match-all metadata.{x} == \"t\" do set dscp CS1", {{99, true, "t", 0}}, 8},
        {"keyword-like identifiers", "version 1.0 aliases versions 1 do-x 2 settle 3 match-all metadata.{settle} == 5 do set dscp 1",
         {{3, false, "", 5}}, 1},
        {"byte-order mark is skipped", "\xEF\xBB\xBFversion 1.0", {}, -1},
        {"CRLF line ends", "version 1.0\r\nmatch-all\r\nmetadata.level == 2 do set dscp 2\r\n", {{2, false, "", 2}}, 2},
    };
    for (const Case& c : cases) {
        const Load l = load(c.text);
        // The assertion ends the test on the first refused file, since evaluate needs loaded
        // rules.
        ASSERT_TRUE(l.rules) << c.name << ": " << l.error;
        EXPECT_EQ(evaluate(*l.rules, c.attrs), c.dscp) << c.name;
    }
}

TEST(TrafficRulesLoader, RefusedFiles)
{
    const std::string v = "version 1.0\n";
    // The cases show that a leading zero stays in the version message, "version1" lexes as one
    // identifier, a repeated alias is reported before its number is checked, 0X1F lexes as the
    // number 0 followed by an identifier, and one bad rule refuses the whole file even after a
    // good one.
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"major version 2", "version 2.0", "Grammar major version mismatch: found 2, was expecting 1"},
        {"minor version 1", "version 1.1", "Grammar minor version mismatch: found 1, was expecting 0"},
        {"major version 01", "version 01.0", "Grammar major version mismatch: found 01, was expecting 1"},
        {"major tested before the dot", "version 2", "Grammar major version mismatch: found 2, was expecting 1"},
        {"version1 is an identifier", "version1.0", "(1) "},
        {"empty file", "", "(1) "},
        {"no do", v + "match-all metadata.level == 1 set dscp 1", "(2) "},
        {"no action", v + "match-all metadata.level == 1 do", "(2) "},
        {"syntax error on line 7", v + "\n\n\n\n\nmatch-all metadata.level 1 do set dscp 1", "(7) "},
        {"unknown attribute", v + "match-all metadata.nope == 1 do set dscp 1", "metadata name \"nope\" not found"},
        {"unknown alias", v + "match-all metadata.{nope} == 1 do set dscp 1", "alias \"nope\" not found"},
        {"alias twice, even when too big", v + "aliases a 1 a 99999999999999999999", "alias \"a\" already defined"},
        {"alias beyond 64 bits", v + "aliases a 18446744073709551616", "value \"18446744073709551616\" not a valid unsigned integer"},
        {"alias id beyond 32 bits", v + "aliases a 4294967296 match-all metadata.{a} == 1 do set dscp 1",
         "metadata ID \"4294967296\" out of range"},
        {"value name unknown for alias attribute", v + "aliases a 99 match-all metadata.{a} == low do set dscp 1",
         "value \"low\" unknown for attribute \"a\""},
        {"value name unknown", v + "match-all metadata.level == high do set dscp 1",
         "value \"high\" unknown for attribute \"level\""},
        {"string for uint32", v + "match-all metadata.count == \"1\" do set dscp 1",
         "incompatible type (expected:ulong, effective=string)"},
        {"number for string", v + "match-all metadata.label == 1 do set dscp 1",
         "incompatible type (expected:string, effective=ulonglong)"},
        {"number outside the list", v + "match-all metadata.level == 3 do set dscp 1", "value out of range"},
        {"number beyond 64 bits", v + "match-all metadata.count == 18446744073709551616 do set dscp 1",
         "value \"18446744073709551616\" not a valid unsigned integer"},
        {"hex beyond 64 bits", v + "match-all metadata.count == 0x10000000000000000 do set dscp 1",
         "value \"0x10000000000000000\" not a valid hexadecimal integer"},
        {"dscp 64", v + "match-all metadata.count == 1 do set dscp 64", "DSCP value 64 out of range"},
        {"dscp beyond 32 bits", v + "match-all metadata.count == 1 do set dscp 4294967296",
         "value \"4294967296\" not a valid unsigned integer"},
        {"dscp name lower case", v + "match-all metadata.count == 1 do set dscp af41", "DSCP alias af41 not valid"},
        {"two actions", v + "match-all metadata.count == 1 do set dscp 1 set dscp 64", "Too much DSCP actions in rule"},
        {"0X1F is NUMBER then IDENTIFIER", v + "match-all metadata.count == 0X1F do set dscp 1", "(2) "},
        {"a good rule before a bad one", v + "match-all metadata.count == 1 do set dscp 1\nmatch-all metadata.nope == 1 do set dscp 1",
         "metadata name \"nope\" not found"},
    };
    for (const Case& c : cases) {
        const Load l = load(c.text);
        EXPECT_FALSE(l.rules) << c.name;
        // rfind at position 0 checks that the error begins with the expected text; syntax errors
        // start with "(line) ".
        EXPECT_EQ(l.error.rfind(c.error, 0), 0u) << c.name << ": got \"" << l.error << "\"";
    }
}

TEST(TrafficRulesLoader, SyntaxErrorTexts)
{
    // A missing == yields the line in parentheses, the runtime's exception class name and a
    // trailing blank, with nothing else.
    const Load missing = load("version 1.0\nmatch-all metadata.level 1 do set dscp 1");
    EXPECT_EQ(missing.error, "(2) org.antlr.runtime.MissingTokenException ") << missing.error;
    const Load unexpected = load("version 1.0\nmatch-all do");
    // For an unexpected token only the line prefix and the trailing blank are pinned down.
    EXPECT_EQ(unexpected.error.rfind("(2) ", 0), 0u);
    EXPECT_EQ(unexpected.error.back(), ' ');
}

// A lexical error throws nothing itself: it is logged with its line and position and the bad input
// is skipped, so whether the file loads depends on what remains.
TEST(TrafficRulesLoader, LexicalErrorsAreLoggedAndSkipped)
{
    struct Case {
        const char* name;
        std::string text;
        bool loads;
        int errors;
    } cases[] = {
        {"lone carriage return", "version 1.0\r  \nmatch-all metadata.level == 1 do set dscp 1", true, 1},
        // The runtime drops the character after the one in error too: here the m of match-all.
        {"lone carriage return before a word", "version 1.0\r match-all metadata.level == 1 do set dscp 1", false, 1},
        {"byte-order mark", "\xEF\xBB\xBFversion 1.0", true, 3},
        {"trailing dash", "version 1.0 aliases app- 1", false, 1},
        {"single equals", "version 1.0 match-all metadata.level = 1 do set dscp 1", false, 1},
        {"metadata. then a digit", "version 1.0 match-all metadata.1x == 1 do set dscp 1", false, 1},
    };
    // A byte-order mark loads here but logs three lexical errors, while a single equals sign or a
    // digit after "metadata." leaves a file that fails to load.
    for (const Case& c : cases) {
        const Load l = load(c.text);
        EXPECT_EQ(static_cast<bool>(l.rules), c.loads) << c.name << ": " << l.error;
        int count = 0;
        // Counts each occurrence by resuming the search one character past the previous hit.
        for (size_t p = l.log.find("lexical error"); p != std::string::npos; p = l.log.find("lexical error", p + 1))
            ++count;
        EXPECT_EQ(count, c.errors) << c.name << ": " << l.log;
        EXPECT_NE(l.log.find("Traffic rules file line 1, position"), std::string::npos) << c.name << ": " << l.log;
    }
}

} // namespace
