/*
 * Tests the XML loader: tree building with namespaces, attributes and text, refusal of malformed
 * input with a message prefix, the depth and size bounds, and escaping by quoteXmlString. Each
 * case loads into an XmlDocument and checks both the result of loadXml and getLastError.
 */
#include "yang/XmlDocument.h"

#include <gtest/gtest.h>

namespace {

using kiv::XmlDocument;
using kiv::XmlElement;

TEST(XmlDocumentTest, BuildsTheTreeWithNamespacesAttributesAndText)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.loadXml(QByteArray("<?xml version=\"1.0\"?><!-- c --><r xmlns=\"urn:a\" xmlns:b=\"urn:b\" z=\"1\" "
                                       "y=\"2\"> one <b:c>x &amp; y</b:c><d/>two<![CDATA[three]]> </r>")));
    const XmlElement& r = doc.rootElement();
    EXPECT_EQ(r.name(), "r");
    EXPECT_EQ(r.nameSpace(), "urn:a");
    // The expected list has y before z, although the document gives z first, so keys come back
    // sorted by name rather than in document order.
    EXPECT_EQ(r.getAttributes().keys(), QStringList({"y", "z"}));
    // Every text run counts, comments and CDATA sections between them.
    EXPECT_EQ(r.getValue(), " one twothree ");
    // Only elements count as child nodes; the text runs between them don't.
    ASSERT_EQ(r.childNodesCount(), 2u);
    EXPECT_EQ(r.getChild(0).nameSpace(), "urn:b");
    EXPECT_EQ(r.getChild(0).getValue(), "x & y");
    EXPECT_EQ(r.getChild(1).name(), "d");
    EXPECT_TRUE(r.getChild(1).getValue().isEmpty());
    QString v;
    EXPECT_TRUE(r.getAttribute("z", v));
    EXPECT_EQ(v, "1");
    EXPECT_FALSE(r.getAttribute("w", v));
    // A failed lookup leaves the out-parameter untouched, so v still holds the "1" from the
    // earlier lookup.
    EXPECT_EQ(v, "1");
    EXPECT_EQ(doc.getLastError(), "");
    EXPECT_TRUE(XmlDocument().rootElement().isNullElement());

    // The copy is deep: changing the original's child afterwards doesn't reach the copy.
    XmlDocument copy = doc;
    doc.rootElement().getChild(0).setValue("changed");
    EXPECT_EQ(copy.rootElement().getChild(0).getValue(), "x & y");
}

struct BadDoc {
    const char* xml;
    const char* errorStart;
};

TEST(XmlDocumentTest, RefusesBrokenDocuments)
{
    const BadDoc cases[] = {
        {"", "Invalid XML document"},
        {"<a><b></a>", "Closing tag for element <b> not found"},
        {"<a></a><b/>", "Extra content at end of document"},
        {"<a></a>text", "Extra content at end of document"},
        {"<a>", "Invalid XML document"},
        {"<a><b>", "Closing tag for element <b> not found"},
        {"<p:a/>", "Namespace prefix 'p' not declared"},
    };
    for (const BadDoc& c : cases) {
        XmlDocument doc;
        EXPECT_FALSE(doc.loadXml(QByteArray(c.xml))) << c.xml;
        // Only the start of the message is compared, so any position details that follow may vary.
        EXPECT_TRUE(doc.getLastError().startsWith(QString::fromUtf8(c.errorStart)))
            << c.xml << ": " << doc.getLastError().toStdString();
    }
    // The parser's own errors say where they stand.
    XmlDocument doc;
    // The attribute on the second line has no value, and the parser's message must report that
    // line.
    EXPECT_FALSE(doc.loadXml(QByteArray("<a>\n<b x=></b></a>")));
    EXPECT_TRUE(doc.getLastError().contains("line 2")) << doc.getLastError().toStdString();
}

TEST(XmlDocumentTest, HostileDocumentsAreBounded)
{
    // Nesting far deeper than any model: refused with the place, no stack exhaustion.
    QByteArray deep;
    const int levels = 200000;
    // Each level adds "<a>" (3 bytes) and "</a>" (4 bytes), so 7 bytes per level, about 1.4 MB in
    // all.
    deep.reserve(levels * 7);
    for (int i = 0; i < levels; ++i)
        deep += "<a>";
    for (int i = 0; i < levels; ++i)
        deep += "</a>";
    XmlDocument doc;
    EXPECT_FALSE(doc.loadXml(deep));
    EXPECT_TRUE(doc.getLastError().startsWith("XML document nested deeper than 256 elements (line 1, column"))
        << doc.getLastError().toStdString();

    QByteArray nested;
    for (int i = 0; i < XmlDocument::MaxDepth; ++i)
        nested += "<a>";
    for (int i = 0; i < XmlDocument::MaxDepth; ++i)
        nested += "</a>";
    // Exactly MaxDepth levels still loads, so only nesting beyond the bound is refused.
    EXPECT_TRUE(doc.loadXml(nested)) << doc.getLastError().toStdString();

    // MaxDocumentSize characters of content plus the 7 tag bytes put the document just past the
    // limit.
    QByteArray big = "<a>" + QByteArray(XmlDocument::MaxDocumentSize, 'x') + "</a>";
    EXPECT_FALSE(doc.loadXml(big));
    EXPECT_TRUE(doc.getLastError().startsWith("XML document larger than"));
    // The QString overload enforces the same size limit.
    EXPECT_FALSE(doc.loadXml(QString::fromLatin1(big)));
}

TEST(XmlDocumentTest, QuoteXmlString)
{
    // The single quote is left as it is; only &, <, > and the double quote are escaped.
    EXPECT_EQ(kiv::quoteXmlString("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
    // Quoting is not idempotent: already-escaped text has its ampersand escaped again.
    EXPECT_EQ(kiv::quoteXmlString("&amp;"), "&amp;amp;");
    EXPECT_EQ(kiv::quoteXmlString(kiv::quoteXmlString("<")), "&amp;lt;");
}

// Text that reaches the reader in several runs is the runs joined.
TEST(XmlDocumentTest, TextRunsAreJoinedAndBlanksKept)
{
    struct RunCase {
        const char* xml;
        const char* value;
    };
    // Comments and processing instructions vanish between runs, blanks and character references
    // survive, but whitespace-only text beside a child element gives an empty value.
    const RunCase cases[] = {
        {"<a>ab<!--x-->cd</a>", "abcd"},
        {"<a>ab<![CDATA[<c>]]>d</a>", "ab<c>d"},
        {"<a>a<?pi x?>b</a>", "ab"},
        {"<a> <!--x--> </a>", "  "},
        {"<a>   </a>", "   "},
        {"<a>&#13;&#10;</a>", "\r\n"},
        {"<a>x&amp;y</a>", "x&y"},
        {"<a>\n  <b/>\n</a>", ""},
    };
    for (const RunCase& c : cases) {
        XmlDocument doc;
        ASSERT_TRUE(doc.loadXml(QByteArray(c.xml))) << c.xml;
        EXPECT_EQ(doc.rootElement().getValue(), QString::fromUtf8(c.value)) << c.xml;
    }
}

} // namespace
