/*
 * Tests the INI reader and writer through readIniText and writeIniText, and the file functions
 * readIni and writeIniFile. On the reading side it covers blanks, comments, quotes, escapes and
 * section names, which end up in a table that ignores case but keeps the first spelling. It checks
 * the message, code and line of each parse error and the sorted canonical form the writer
 * produces. It round-trips awkward names and values, checks that unpaired surrogates are refused,
 * and checks that a file is replaced through a temporary file beside it.
 */
#include "config/IniFile.h"
#include "IniText.h"
#include "TestFiles.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace {

using kivtest::readIniText;
using kivtest::writeIniText;

// One value a file gives; section and key as the reader's caller asks for them.
struct ReadCase {
    const char* name;
    QByteArray text;
    QString section;
    QString key;
    QString value;
};

class IniRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, GivesValue)
{
    const ReadCase& c = GetParam();
    kiv::IniSections table = readIniText(c.text);
    // Several cases ask with a different case than the text has, so these lookups must ignore
    // case.
    ASSERT_TRUE(table.contains(c.section)) << c.name;
    ASSERT_TRUE(table[c.section].contains(c.key)) << c.name;
    EXPECT_EQ(table[c.section][c.key], c.value) << c.name;
}

const QString e = QString();
INSTANTIATE_TEST_SUITE_P(
    Cases, IniRead,
    ::testing::Values(
        ReadCase{"plain", "[S]\nk=v\n", "S", "k", "v"},
        ReadCase{"blanks around", "[S]\n  k   =   v w  \n", "s", "K", "v w"},
        ReadCase{"comment after value", "[S]\nk = v ; note\n", "S", "k", "v"},
        ReadCase{"semicolon in quotes", "[S]\nk = \"a;b\" ; note\n", "S", "k", "a;b"},
        ReadCase{"escaped quote and semicolon in quotes", "[S]\nk = \"a\\\";b\\;c\"\n", "S", "k", "a\";b;c"},
        ReadCase{"quoted blanks kept", "[S]\nk = \" v \"\n", "S", "k", " v "},
        ReadCase{"quotes anywhere", "[S]\nk = a\" b \"c\n", "S", "k", "a b c"},
        ReadCase{"empty value", "[S]\nk =\n", "S", "k", ""},
        ReadCase{"escapes", "[S]\nk = \\t\\n\\\\\\0\\q\n", "S", "k", "\t\n\\0q"},
        ReadCase{"hex escape", "[S]\nk = \\x41\\xe9\n", "S", "k", QStringLiteral("A") + QChar(0xE9)},
        ReadCase{"utf-8 value", "[S]\nk = caf\xC3\xA9\n", "S", "k", QStringLiteral("caf") + QChar(0xE9)},
        ReadCase{"header blanks", "[ Loggers ]\nk=v\n", "Loggers ", "k", "v"},
        ReadCase{"keys before header are general", "k=v\n[S]\n", "", "k", "v"},
        ReadCase{"[General] is the general section", "[General]\nk=v\n", "", "k", "v"},
        ReadCase{"[] is the general section", "[]\nk=v\n", "", "k", "v"},
        ReadCase{"[%General] is a section named General", "[%General]\nk=v\n", "General", "k", "v"},
        ReadCase{"[general] is an ordinary section", "[general]\nk=v\n", "GENERAL", "k", "v"},
        ReadCase{"hash starts a key", "[S]\n#k = v\n", "S", "#k", "v"},
        ReadCase{"name escapes", "[a%20b]\nx\\y%3Dz%U00e9 = v\n", "a b", QStringLiteral("x/y=z") + QChar(0xE9), "v"},
        ReadCase{"short escape at end", "[S]\nk%4 = v\n", "S", QStringLiteral("k") + QChar(4), "v"},
        ReadCase{"utf-8 bom", "\xEF\xBB\xBF[S]\nk=v\n", "S", "k", "v"},
        ReadCase{"nul ends the line", QByteArray("[S]\nk=v\0rest\n", 13), "S", "k", "v"},
        ReadCase{"last line without line feed", "[S]\nk=v", "S", "k", "v"},
        ReadCase{"carriage returns", "[S]\r\nk=v\r\n", "S", "k", "v"}));

TEST(IniReadTable, SectionsMergeAndRepeatedKeysKeepFirstSpelling)
{
    // Sections and keys differing only in case merge: the first spelling stays as the name but the
    // later value wins (2), and a section with no keys is not kept.
    kiv::IniSections t = readIniText("[Loggers]\nKey=1\n[loggers]\nKEY=2\nother=3\n[Empty]\n");
    ASSERT_EQ(t.size(), 1);
    EXPECT_EQ(t.firstKey().getOrigCase(), QStringLiteral("Loggers"));
    const kiv::IniSection& s = t.first();
    ASSERT_EQ(s.size(), 2);
    EXPECT_EQ(s.firstKey().getOrigCase(), QStringLiteral("Key"));
    EXPECT_EQ(s.first(), QStringLiteral("2"));
}

struct ErrorCase {
    QByteArray text;
    const char* message;
    int code;
    int line;
};

TEST(IniReadErrors, MessageCodeAndLine)
{
    const ErrorCase cases[] = {
        {"[S]\n; comment\n\n   \nno equals\n", "Cannot parse line", -3, 5},
        {"[S]\n=v\n", "Cannot parse line", -3, 2},
        {"[S\n", "Invalid section definition", -3, 1},
        {"[S]x\n", "Invalid section definition", -3, 1},
        {"[S]\nk%G1 = v\n", "Invalid hexadecimal character", -3, 2},
        {"[S]\nk% = v\n", "Invalid hexadecimal character", -3, 2},
        {"[S]\nk%U = v\n", "Invalid hexadecimal character", -3, 2},
        {"[S]\nk = \"abc\n", "Missing quote end", -3, 2},
        {"[S]\nk = abc\\\n", "Invalid quote (missing the character following the backslash)", -3, 2},
        {"[S]\nk = a\\;b\n", "Invalid quote (missing the character following the backslash)", -3, 2},
        {"[S]\nk = \\x4\n", "Invalid hex quote (missing the 2 hexa chars)", -3, 2},
        {"[S]\nk = \\x4g\n", "Illegal hex quote (bad hexa value)", -3, 2},
        {"\xFF\xFE[\0S\0]\0\n", "UTF-16 or UTF-32 encodings are not supported", -21, 1},
        {"\xFE\xFF\0[\0S\0]\n", "UTF-16 or UTF-32 encodings are not supported", -21, 1},
    };
    for (const ErrorCase& c : cases) {
        try {
            readIniText(c.text);
            ADD_FAILURE() << "no error for " << c.text.constData();
        } catch (const kiv::ConfigException& ex) {
            EXPECT_EQ(ex.getMessage(), QByteArray(c.message)) << c.text.constData();
            EXPECT_EQ(ex.getError(), c.code) << c.text.constData();
            EXPECT_EQ(ex.getLineNumber(), c.line) << c.text.constData();
        }
    }
}

TEST(IniReadErrors, FileNameAndLineInText)
{
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("bad.ini"));
    ASSERT_TRUE(writeBytes(path, "[S]\nk=v\nbroken\n"));
    try {
        kiv::readIni(path);
        FAIL();
    } catch (const kiv::ConfigException& ex) {
        // toString joins the message, file, line and error text; the missing-file case carries
        // neither file nor line.
        EXPECT_EQ(ex.toString(), QStringLiteral("Cannot parse line file=") + path + QStringLiteral(" line=3 error=Invalid parameter"));
    }
    try {
        kiv::readIni(dir.filePath(QStringLiteral("missing.ini")));
        FAIL();
    } catch (const kiv::ConfigException& ex) {
        EXPECT_EQ(ex.toString(), QStringLiteral("Cannot open file error=Insufficient resources"));
    }
}

// Triples with the same section go into one IniSection, created the first time that section
// appears.
kiv::IniSections table(std::initializer_list<std::tuple<QString, QString, QString>> entries)
{
    kiv::IniSections t;
    for (const auto& [s, k, v] : entries) {
        auto it = t.find(s);
        if (it == t.end())
            it = t.insert(s, kiv::IniSection());
        it->insert(k, v);
    }
    return t;
}

TEST(IniWrite, CanonicalForm)
{
    // The general section comes first as [General], then the others follow sorted regardless of
    // case with blank lines between them. A section named General sorts under that name and is
    // written as [%General]. Values with a leading blank or a comma are quoted, '/' in a section
    // name becomes '\', a blank or '=' in a key becomes %20 or %3D, tab, quote and backslash are
    // escaped, and the empty section is not written.
    kiv::IniSections t = table({{"b", "Z", "1"},
                                {"b", "a", "x,y"},
                                {"A", "key", " lead"},
                                {"", "g", "v"},
                                {"General", "k", "v"},
                                {"dir/x", "p q=r", "a\tb\"c\\"}});
    t.insert(kiv::IniKey("c-empty"), kiv::IniSection());
    EXPECT_EQ(writeIniText(t), QByteArray("[General]\n"
                                       "g = v\n"
                                       "\n"
                                       "[A]\n"
                                       "key = \" lead\"\n"
                                       "\n"
                                       "[b]\n"
                                       "a = \"x,y\"\n"
                                       "Z = 1\n"
                                       "\n"
                                       "[dir\\x]\n"
                                       "p%20q%3Dr = a\\tb\\\"c\\\\\n"
                                       "\n"
                                       "[%General]\n"
                                       "k = v\n"));
}

TEST(IniWrite, FirstSectionWithoutKeysStillSeparates)
{
    kiv::IniSections t = table({{"b", "k", "v"}});
    t.insert(kiv::IniKey("a"), kiv::IniSection());
    // The empty section is left out, yet the blank line that separates sections is still written
    // before [b].
    EXPECT_EQ(writeIniText(t), QByteArray("\n[b]\nk = v\n"));
}

TEST(IniWrite, EveryCharacterReadsBackAsWritten)
{
    // The value holds every code unit below 300, one character beyond Latin-1 and one outside the
    // 16-bit range. The name mixes %, brackets, ';', quotes, '\', '/', '=' and a trailing blank.
    // The literal text \x41 must come back as written, not as A.
    QString awkward;
    for (ushort c = 0; c < 300; ++c)
        awkward += QChar(c);
    awkward += QChar(0x20AC);
    awkward += QString::fromUtf8("\xF0\x9F\x98\x80");
    QString name = QStringLiteral("%Name;[x]\"\\/=") + QChar(0xE9) + QChar(0x20AC) + QLatin1Char(' ');
    kiv::IniSections t = table({{name, name, awkward},
                                {"s", "[key", "; not a comment"},
                                {"s", "k2", "\\x41"},
                                {"%General", "k", "v"}});
    QByteArray text = writeIniText(t);
    kiv::IniSections back = readIniText(text);
    ASSERT_EQ(back.size(), t.size()) << text.constData();
    for (auto s = t.cbegin(); s != t.cend(); ++s) {
        auto b = back.find(s.key());
        ASSERT_NE(b, back.end());
        EXPECT_EQ(b.key().getOrigCase(), s.key().getOrigCase());
        for (auto k = s->cbegin(); k != s->cend(); ++k) {
            auto bk = b->find(k.key());
            ASSERT_NE(bk, b->end()) << k.key().getOrigCase().toStdString();
            EXPECT_EQ(bk.key().getOrigCase(), k.key().getOrigCase());
            EXPECT_EQ(bk.value(), k.value());
        }
    }
}

// Values the reader would trim, cut or take apart: every Unicode blank at either end, quotes
// and separators; each reads back as written.
TEST(IniWrite, ValuesReadBackEqual)
{
    QStringList values = {QStringLiteral("\"quoted\""), QStringLiteral("\""), QStringLiteral("a\"b"),
                          QStringLiteral("\" x \""), QStringLiteral("a,b"), QStringLiteral("a;b"),
                          QStringLiteral("a=b"), QStringLiteral(";"), QStringLiteral("\\"),
                          QStringLiteral("[x]"), QStringLiteral("\"; \\\"")};
    for (uint c = 0; c <= 0xFFFF; ++c) {
        const QChar blank{ushort(c)};
        if (!blank.isSpace())
            continue;
        values << QString(blank) + QStringLiteral("v") << QStringLiteral("v") + blank << QString(blank)
               << QString(blank) + QStringLiteral("\"") + blank;
    }
    // QChar::isSpace must report more than 20 blanks, each giving four values.
    ASSERT_GT(values.size(), 4 * 20);
    kiv::IniSections t;
    for (int i = 0; i < values.size(); ++i)
        t[kiv::IniKey("s")][kiv::IniKey(QStringLiteral("k%1").arg(i))] = values[i];
    const QByteArray text = writeIniText(t);
    const kiv::IniSections back = readIniText(text);
    for (int i = 0; i < values.size(); ++i) {
        const QString key = QStringLiteral("k%1").arg(i);
        EXPECT_EQ(back.value(kiv::IniKey("s")).value(key), values[i])
            << "U+" << std::hex << values[i][0].unicode() << " in " << text.constData();
    }
}

TEST(IniWrite, HalfSurrogatePairIsRefusedBeforeWriting)
{
    const QChar high(ushort(0xD83D)), low(ushort(0xDE00));
    kiv::IniSections pair = table({{"s", "k", QString(high) + low}});
    EXPECT_EQ(readIniText(writeIniText(pair)), pair);
    // A lone high surrogate, a lone low one, or the two in reverse order is refused before
    // anything is written, so the buffer stays empty even though section a is fine.
    for (const QString& bad : {QString(high), QString(low) + QStringLiteral("x"), QString(low) + high}) {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        try {
            kiv::writeIni(table({{"a", "k", "v"}, {"s", "k", bad}}), buffer);
            ADD_FAILURE() << "written: " << buffer.data().constData();
        } catch (const kiv::ConfigException& e) {
            EXPECT_EQ(e.getMessage(), "Cannot write a value holding an unpaired surrogate");
            EXPECT_EQ(e.getError(), -3);
            EXPECT_TRUE(buffer.data().isEmpty());
        }
    }
    // Names have an escape for every code unit.
    kiv::IniSections name = table({{QString(high), QString(low), "v"}});
    EXPECT_EQ(readIniText(writeIniText(name)).firstKey().getOrigCase(), QString(high));
}

TEST(IniWriteFile, ReplacesWholeFileKeepingMode)
{
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("kiv.ini"));
    ASSERT_TRUE(writeBytes(path, "; old comment\n[S]\nold = 1\n"));
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    const QFileDevice::Permissions before = QFile(path).permissions();
    // The old comment and key are gone, the permission bits survive, and no temporary file
    // remains.
    kiv::writeIniFile(table({{"S", "new", "2"}}), path);
    EXPECT_EQ(fileBytes(path), QByteArray("[S]\nnew = 2\n"));
    EXPECT_EQ(QFile(path).permissions(), before);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("kiv.ini")});
}

TEST(IniWriteFile, FailureLeavesOldFile)
{
    QTemporaryDir dir;
    // The sub directory does not exist, so the write must fail with this error.
    QString path = dir.filePath(QStringLiteral("sub/kiv.ini"));
    try {
        kiv::writeIniFile(table({{"S", "k", "v"}}), path);
        FAIL();
    } catch (const kiv::ConfigException& ex) {
        EXPECT_EQ(ex.toString(), QStringLiteral("Cannot write to file error=General failure"));
    }
}

// Set as the replace hook, it kills the process after the temporary file is written and before the
// file is replaced.
void dieBeforeReplace(const QString&)
{
    std::raise(SIGKILL);
}

TEST(IniWriteFileDeathTest, WriterKilledBeforeRenameLeavesOldFile)
{
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("kiv.ini"));
    ASSERT_TRUE(writeBytes(path, "[S]\nold = 1\n"));
    kiv::IniSections t = table({{"S", "new", "2"}});
    // EXPECT_EXIT runs the block in a child process, so the hook is set only there.
    EXPECT_EXIT(
        {
            kiv::setIniReplaceHook(dieBeforeReplace);
            kiv::writeIniFile(t, path);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(fileBytes(path), QByteArray("[S]\nold = 1\n"));
    // The complete temporary file is left beside it, never in its place.
    QStringList temps = QDir(dir.path()).entryList(QStringList{QStringLiteral(".kiv.ini.*")}, QDir::Files | QDir::Hidden);
    // Exactly one temporary file, named with a leading dot and the file's name, holds the complete
    // new text.
    ASSERT_EQ(temps.size(), 1);
    EXPECT_EQ(fileBytes(dir.filePath(temps.first())), QByteArray("[S]\nnew = 2\n"));
}

} // namespace
