/*
 * Tests DynConf, the process-wide configuration loaded from an INI file. Lookups ignore case, fall
 * back from an indexed key to its [*] form and to registered defaults. Numbers are read in C
 * notation, booleans from words, and a bad value is logged once. The tests also cover lists, paths
 * relative to the file, per-section change notifications, value boundaries, and write-back to the
 * file or to the host store hooks HostStore installs. Each test writes its file into a temporary
 * directory and calls init through load. TearDown shuts the singleton down and clears the hooks,
 * because a second init without shutdown ends the process.
 */
#include "config/DynConf.h"
#include "HostStore.h"
#include "config/IniFile.h"
#include "config/PersistentStorage.h"
#include "TestFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

namespace {

using kiv::DynConf;

// Records every change notification it receives.
class Recorder : public QObject {
    Q_OBJECT
public:
    struct Call {
        QString section;
        kiv::IniSection changes;
    };
    // With a direct connection calls grows during the setter itself; with a queued one only once
    // events are processed.
    QList<Call> calls;

public Q_SLOTS:
    void onChanged(const QString& section, const kiv::IniSection& changes) { calls.append({section, changes}); }
};

class DynConfTest : public ::testing::Test {
protected:
    // Clears the persistent-storage hooks, so init reads only the file unless a test installs
    // them.
    void SetUp() override { HostStore::reset(); }
    void TearDown() override
    {
        // shutdown comes first so the next test's init is not a second init, which exits the
        // process as InitTwiceIsFatal shows.
        DynConf::shutdown();
        HostStore::reset();
    }

    // Files live in the temporary directory, which is also where relative file values resolve, as
    // FilesAndHierarchicalKeys checks.
    QString writeFile(const QByteArray& text, const QString& name = QStringLiteral("kiv.ini"))
    {
        QString path = dir.filePath(name);
        EXPECT_TRUE(writeBytes(path, text));
        return path;
    }

    DynConf& load(const QByteArray& text)
    {
        // The path is kept for tests that compare the file's bytes or expect it in log messages;
        // init must return 0.
        path = writeFile(text);
        EXPECT_EQ(DynConf::init(path, kiv::LoggerRepository::getLogger("test.conf")), 0);
        return DynConf::instance();
    }

    QTemporaryDir dir;
    QString path;
};

// Each line feeds a case below: a [*] key beside an exact one, an empty value, ';' cutting a value
// unless quoted, mixed blanks between integers, a partly bad integer list, good and bad addresses,
// relative and absolute paths, slash-separated keys whose first parts differ only in case, and a
// section named with [*].
const QByteArray fixture = "; sample\n"
                           "[Config]\n"
                           "persistent_config = true\n"
                           "[Infra]\n"
                           "Interface[*] = any\n"
                           "if[eth0] = exact\n"
                           "empty =\n"
                           "flag = no\n"
                           "list = a ; b\n"
                           "quoted = \" a;b ; ;c \"\n"
                           "ints = 1  2\t3\n"
                           "badints = 1 x\n"
                           "addrs = \"10.0.0.1;::1; 1.2.3.4 x;nope\"\n"
                           "file = data/x.txt\n"
                           "abs = /etc/x\n"
                           "ca1/file = f\n"
                           "CA1/url = u\n"
                           "ca2/file = g\n"
                           "[A[1]]\n"
                           "k = one\n"
                           "[A[*]]\n"
                           "k = star\n";

TEST_F(DynConfTest, Lookup)
{
    DynConf& c = load(fixture);
    // Section and key names match in any case, and an indexed key falls back to its [*] form even
    // with two indexes; A[2] still gets the default, so [A[*]] does not stand in for other section
    // names.
    const struct {
        const char* section;
        const char* key;
        QString expected;
    } cases[] = {
        {"infra", "INTERFACE[eth0]", "any"},
        {"Infra", "interface[a][b]", "any"},
        {"Infra", "if[eth0]", "exact"},
        {"Infra", "if[eth1]", "<def>"},
        {"Infra", "empty", ""},
        {"A[1]", "k", "one"},
        {"A[2]", "k", "<def>"},
        {"General", "k", "<def>"},
        {"Nope", "k", "<def>"},
    };
    for (const auto& t : cases)
        EXPECT_EQ(c.getString(t.section, t.key, QStringLiteral("<def>")), t.expected) << t.section << " " << t.key;
    EXPECT_TRUE(c.hasOption("Infra", "empty"));
    EXPECT_TRUE(c.hasOption("Infra", "interface[x]"));
    EXPECT_FALSE(c.hasOption("Infra", "missing"));
    // An empty value reads as false rather than as unreadable, so the default true is not used.
    EXPECT_FALSE(c.getBool("Infra", "empty", true));
    EXPECT_FALSE(c.getBool("Infra", "flag", true));
}

TEST_F(DynConfTest, ExactFileKeyBeatsRegisteredWildcardDefault)
{
    DynConf& c = load(fixture);
    // A default registered under the wildcard fills only keys the file lacks: if[eth0] keeps the
    // file's value while if[eth9] gets the default.
    c.setDefaultValue("Infra", "if[*]", "default");
    EXPECT_EQ(c.getString("Infra", "if[eth0]"), QStringLiteral("exact"));
    EXPECT_EQ(c.getString("Infra", "if[eth9]"), QStringLiteral("default"));
    // The "[*]" form is present, so no default is registered for a concrete key.
    c.setDefaultValue("Infra", "interface[eth0]", "other");
    EXPECT_EQ(c.getString("Infra", "interface[eth0]"), QStringLiteral("any"));
}

TEST_F(DynConfTest, NumbersInCNotation)
{
    DynConf& c = load("[N]\n");
    // A leading 0 means octal and 0x hex, so 08 is bad. Trailing letters make a value bad, and so
    // does a value outside the getter's range: 2147483648 is bad for int32 but fits uint32, 65536
    // fits uint32 but not uint16, and -1 is bad for both unsigned getters.
    const struct {
        const char* text;
        qint64 int32;   // INT64_MIN: bad format
        qint64 uint32;  // -1: bad format
        qint64 uint16;
    } cases[] = {
        {"10", 10, 10, 10},
        {"010", 8, 8, 8},
        {"0x1F", 31, 31, 31},
        {"08", INT64_MIN, -1, -1},
        {"-1", -1, -1, -1},
        {"", INT64_MIN, -1, -1},
        {"12abc", INT64_MIN, -1, -1},
        {"abc", INT64_MIN, -1, -1},
        {"65536", 65536, 65536, -1},
        {"2147483648", INT64_MIN, 2147483648LL, -1},
        {"4294967296", INT64_MIN, -1, -1},
    };
    for (const auto& t : cases) {
        c.setValue("N", "v", QString::fromLatin1(t.text), false);
        // Each sentinel turns into the default passed, -7 or 7, so a bad value shows up as that
        // default.
        EXPECT_EQ(c.getInt32("N", "v", -7), t.int32 == INT64_MIN ? -7 : t.int32) << t.text;
        EXPECT_EQ(c.getUInt32("N", "v", 7u), t.uint32 < 0 ? 7u : quint32(t.uint32)) << t.text;
        EXPECT_EQ(c.getUInt16("N", "v", 7), t.uint16 < 0 ? 7 : quint16(t.uint16)) << t.text;
    }
    c.setValue("N", "big", "18446744073709551615", false);
    // getUInt64 accepts the largest unsigned 64-bit value.
    EXPECT_EQ(c.getUInt64("N", "big", 1), 18446744073709551615ULL);
    EXPECT_EQ(c.getUInt64("N", "absent", 42), 42u);

    testing::internal::CaptureStderr();
    c.setValue("N", "v", "08", false);
    c.getUInt32("N", "v", 1);
    // The message names the section, key, value and file, and the value used instead.
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  ("getUInt32 value has a bad format [N] v = '08' in " + path + ", using 1 instead\n").toStdString()),
              std::string::npos);
}

TEST_F(DynConfTest, BadFormatLinesOnceEach)
{
    DynConf& c = load("[N]\nv = ten\nb = maybe\n");
    // The cases share one DynConf, and each runs on the state the earlier ones left, so their
    // order matters. Reading the same bad value again logs nothing, even with the section and key
    // in another case. A new default or another getter logs again. After the key is set to a
    // different value, even a good one, the next bad read logs again. Setting the same value again
    // does not.
    const struct {
        const char* what;
        std::function<void()> read;
        int lines; // of the text below, in the log of all reads
        const char* text;
    } cases[] = {
        {"a key read again", [&] { c.getUInt32("N", "v", 5); c.getUInt32("n", "V", 5); }, 1, "[N] v = 'ten'"},
        {"a bool read again", [&] { c.getBool("N", "b", true); c.getBool("N", "b", true); }, 1, "[N] b = 'maybe'"},
        {"another default", [&] { c.getUInt32("N", "v", 5); c.getUInt32("N", "v", 6); }, 1, "using 6 instead"},
        {"another getter", [&] { c.getUInt16("N", "v", 5); }, 1, "getUInt16 value has a bad format [N] v"},
        {"a new bad value", [&] { c.setValue("N", "v", "eleven", false); c.getUInt32("N", "v", 6); }, 1,
         "[N] v = 'eleven'"},
        {"the old one again", [&] { c.setValue("N", "v", "ten", false); c.getUInt32("N", "v", 6); }, 1, "[N] v = 'ten'"},
        {"the same value set again", [&] { c.setValue("N", "v", "ten", false); c.getUInt32("N", "v", 6); }, 0,
         "[N] v = 'ten'"},
        {"the same bad value after a good one", [&] {
             c.setValue("N", "v", "7", false);
             c.getUInt32("N", "v", 6);
             c.setValue("N", "v", "ten", false);
             c.getUInt32("N", "v", 6);
         }, 1, "[N] v = 'ten'"},
    };
    for (const auto& t : cases) {
        testing::internal::CaptureStderr();
        t.read();
        const QString log = QString::fromStdString(testing::internal::GetCapturedStderr());
        EXPECT_EQ(log.count(QString::fromLatin1(t.text)), t.lines) << t.what << ":\n" << log.toStdString();
    }
}

TEST_F(DynConfTest, Booleans)
{
    DynConf& c = load("[B]\n");
    const struct {
        const char* text;
        // no, off, false, 0 and the empty value are false in any case; yes, on, true, 1 and 2 are
        // true; other words give whichever default is passed.
        int expected;  // -1: unreadable, the default is used
    } cases[] = {
        {"no", 0}, {"off", 0}, {"false", 0}, {"0", 0}, {"FALSE", 0}, {"No", 0}, {"", 0},
        {"yes", 1}, {"on", 1}, {"true", 1}, {"1", 1}, {"TRUE", 1}, {"2", 1},
        {"maybe", -1}, {"nope", -1},
    };
    for (const auto& t : cases) {
        c.setValue("B", "v", QString::fromLatin1(t.text), false);
        EXPECT_EQ(c.getBool("B", "v", true), t.expected == -1 ? true : bool(t.expected)) << t.text;
        EXPECT_EQ(c.getBool("B", "v", false), t.expected == -1 ? false : bool(t.expected)) << t.text;
    }
    EXPECT_TRUE(c.getBool("B", "absent", true));
    testing::internal::CaptureStderr();
    c.setValue("B", "v", "maybe", false);
    c.getBool("B", "v", false);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  ("getBool value has a bad format [B] v = 'maybe' in " + path + ", using false instead\n").toStdString()),
              std::string::npos);
}

TEST_F(DynConfTest, Lists)
{
    DynConf& c = load(fixture);
    // ';' starts a comment in the file, so list = a ; b leaves only a. Inside quotes ';' separates
    // items, each item is trimmed, and a blank item between two separators stays as an empty
    // string.
    EXPECT_EQ(c.getStringList("Infra", "list"), QStringList{QStringLiteral("a")});
    EXPECT_EQ(c.getStringList("Infra", "quoted"), (QStringList{"a", "b", "", "c"}));
    // A default given as text is split the same way.
    EXPECT_EQ(c.getStringList("Infra", "absent", "x;y"), (QStringList{"x", "y"}));
    EXPECT_EQ(c.getIntList("Infra", "ints", ""), (QList<int>{1, 2, 3}));
    EXPECT_EQ(c.getIntList("Infra", "absent", "1 2"), (QList<int>{1, 2}));

    testing::internal::CaptureStderr();
    // A bad list, or an empty default for an absent key, logs a line and yields the default
    // parsed: 4 and 5 for badints, an empty list for absent.
    EXPECT_EQ(c.getIntList("Infra", "badints", "4 5"), (QList<int>{4, 5}));
    EXPECT_TRUE(c.getIntList("Infra", "absent", "").isEmpty());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Invalid integer list in [Infra]badints, using default instead"), std::string::npos);
    EXPECT_NE(log.find("Invalid integer list in [Infra]absent, using default instead"), std::string::npos);

    testing::internal::CaptureStderr();
    // Items that are not addresses are dropped, each with its own log line: one for the item
    // containing a space and one for the word that does not parse. The good addresses keep their
    // order.
    QList<QHostAddress> addrs = c.getAddressList("Infra", "addrs");
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(addrs, (QList<QHostAddress>{QHostAddress("10.0.0.1"), QHostAddress("::1")}));
    EXPECT_NE(log.find("Invalid list of address in [Infra]addrs :\"1.2.3.4 x\" contains spaces and is not a valid address"),
              std::string::npos);
    EXPECT_NE(log.find("Invalid address in [Infra]addrs: nope"), std::string::npos);
}

TEST_F(DynConfTest, FilesAndHierarchicalKeys)
{
    DynConf& c = load(fixture);
    // A relative path resolves against the configuration file's directory, and so does a relative
    // default; an absolute path is kept, and an empty default gives an empty path.
    EXPECT_EQ(c.getFile("Infra", "file", "").filePath(), QDir(dir.path()).absolutePath() + QStringLiteral("/data/x.txt"));
    EXPECT_EQ(c.getFile("Infra", "abs", "").filePath(), QStringLiteral("/etc/x"));
    EXPECT_TRUE(c.getFile("Infra", "absent", "").filePath().isEmpty());
    EXPECT_EQ(c.getFile("Infra", "absent", "d.txt").filePath(), QDir(dir.path()).absolutePath() + QStringLiteral("/d.txt"));

    // With an empty prefix getKeys gives each first part of the slash-separated keys once, ca1 and
    // CA1 counting as one; with a prefix it gives the parts below it, matching the prefix in any
    // case.
    QStringList top = c.getKeys("Infra", "");
    EXPECT_TRUE(top.contains("ca1"));
    EXPECT_TRUE(top.contains("ca2"));
    EXPECT_EQ(top.filter(QStringLiteral("ca1"), Qt::CaseInsensitive).size(), 1);
    QStringList under = c.getKeys("Infra", "CA1");
    under.sort();
    EXPECT_EQ(under, (QStringList{"file", "url"}));
    // Registered defaults take part in the key listing.
    c.setDefaultValue("Infra", "ca3/file", "h");
    EXPECT_TRUE(c.getKeys("Infra", "").contains("ca3"));
}

TEST_F(DynConfTest, ChangesNotifyOncePerSectionInOrder)
{
    DynConf& c = load(fixture);
    // Subscriptions match section names in any case; A[1] hears nothing because its only change
    // keeps the current value.
    Recorder infra, other, unused;
    c.subscribe("INFRA", &infra, SLOT(onChanged(QString, kiv::IniSection)), Qt::DirectConnection);
    c.subscribe("b-other", &other, SLOT(onChanged(QString, kiv::IniSection)), Qt::DirectConnection);
    c.subscribe("A[1]", &unused, SLOT(onChanged(QString, kiv::IniSection)), Qt::DirectConnection);

    const QList<kiv::DynConfChange> changes = {
        {QStringLiteral("B-Other"), QStringLiteral("x"), QStringLiteral("1")},
        {QStringLiteral("infra"), QStringLiteral("flag"), QStringLiteral("yes")},
        {QStringLiteral("Infra"), QStringLiteral("new"), QStringLiteral("n")},
        {QStringLiteral("Infra"), QStringLiteral("list"), QStringLiteral("c")},
        {QStringLiteral("Infra"), QStringLiteral("if[eth0]"), QStringLiteral("exact")},  // unchanged
        {QStringLiteral("A[1]"), QStringLiteral("k"), QStringLiteral("one")},            // unchanged
    };
    // Each section is notified once with all its changed keys: Infra gets flag, new and list but
    // not the unchanged if[eth0], and the section name passed is the spelling used by its first
    // change.
    EXPECT_TRUE(c.setValues(changes, false));
    ASSERT_EQ(infra.calls.size(), 1);
    EXPECT_EQ(infra.calls[0].section, QStringLiteral("infra"));
    EXPECT_EQ(infra.calls[0].changes.size(), 3);
    EXPECT_EQ(infra.calls[0].changes.value(kiv::IniKey("FLAG")), QStringLiteral("yes"));
    ASSERT_EQ(other.calls.size(), 1);
    EXPECT_EQ(other.calls[0].section, QStringLiteral("B-Other"));
    EXPECT_TRUE(unused.calls.isEmpty());

    // Volatile values shadow the file; a later persistent change takes over.
    EXPECT_TRUE(c.getBool("Infra", "flag", false));
    // yes is already the value, so this persistent set returns false and notifies nobody.
    EXPECT_FALSE(c.setValue("Infra", "flag", "yes", true));
    EXPECT_TRUE(c.setValue("Infra", "flag", "on", true));
    EXPECT_EQ(infra.calls.size(), 2);
    EXPECT_EQ(c.getString("Infra", "flag"), QStringLiteral("on"));

    // Removing a subscription that does not exist gives false; after the real one is removed,
    // changes reach nobody.
    EXPECT_TRUE(c.unsubscribe("infra", &infra, SLOT(onChanged(QString, kiv::IniSection))));
    EXPECT_FALSE(c.unsubscribe("none", &infra, SLOT(onChanged(QString, kiv::IniSection))));
    c.setValue("Infra", "flag", "off", false);
    EXPECT_EQ(infra.calls.size(), 2);
}

TEST_F(DynConfTest, QueuedReceiverGetsACopy)
{
    DynConf& c = load(fixture);
    Recorder r;
    // The queued slot runs only when events are processed, and it receives the int as the text 5.
    c.subscribe("Infra", &r, SLOT(onChanged(QString, kiv::IniSection)), Qt::QueuedConnection);
    c.setValue("Infra", "k", 5, false);
    EXPECT_TRUE(r.calls.isEmpty());
    QCoreApplication::processEvents();
    ASSERT_EQ(r.calls.size(), 1);
    EXPECT_EQ(r.calls[0].changes.value(kiv::IniKey("k")), QStringLiteral("5"));
}

TEST_F(DynConfTest, Boundaries)
{
    // minVal and maxval keys in the file, with the suffix in any case, also bound a key, and an
    // if[*] pair bounds every if[...] key.
    DynConf& c = load("[S]\nfile_bounded.minVal = 2\nfile_bounded.maxval = 4\nif[*].minVal = 0\nif[*].maxval = 1\n");
    Recorder r;
    c.subscribe("S", &r, SLOT(onChanged(QString, kiv::IniSection)), Qt::DirectConnection);
    ASSERT_TRUE(c.setBoundaries("S", "k", 1, 10));
    const struct {
        const char* key;
        QVariant value;
        bool applied;
    } cases[] = {
        {"k", 11, false}, {"k", 0, false}, {"k", 10, true}, {"k", 1, true}, {"k", "abc", false}, {"k", "0x5", true},
        {"k", "2.5", true}, {"file_bounded", 5, false}, {"file_bounded", 3, true}, {"if[eth0]", 2, false},
        {"if[eth0]", 1, true}, {"free", "abc", true},
    };
    for (const auto& t : cases) {
        int before = r.calls.size();
        EXPECT_EQ(c.setValue("S", t.key, t.value, false), t.applied) << t.key << " " << t.value.toString().toStdString();
        EXPECT_EQ(r.calls.size(), before + (t.applied ? 1 : 0)) << t.key;
    }
    // The last accepted value for k, 2.5, stays; later refusals do not disturb it.
    EXPECT_EQ(c.getString("S", "k"), QStringLiteral("2.5"));

    // A non-number is refused even where 0 would be inside the boundaries.
    ASSERT_TRUE(c.setBoundaries("S", "z", -5, 5));
    EXPECT_FALSE(c.setValue("S", "z", "abc", false));
    EXPECT_TRUE(c.setValue("S", "z", -5, false));

    // An int paired with a double, equal bounds, inverted bounds and text bounds are all refused;
    // two doubles are accepted and stored as m.minVal among the section's keys.
    EXPECT_FALSE(c.setBoundaries("S", "m", 1, 2.0));
    EXPECT_FALSE(c.setBoundaries("S", "m", 3, 3));
    EXPECT_FALSE(c.setBoundaries("S", "m", 4, 3));
    EXPECT_FALSE(c.setBoundaries("S", "m", QStringLiteral("1"), QStringLiteral("2")));
    EXPECT_TRUE(c.setBoundaries("S", "m", 0.5, 1.5));
    EXPECT_TRUE(c.getKeys("S").contains("m.minVal"));

    c.removeBoundaries("S", "k");
    // Once its bounds are removed, k accepts 100.
    EXPECT_TRUE(c.setValue("S", "k", 100, false));
}

TEST_F(DynConfTest, WriteBackIsCanonical)
{
    // The write replaces the whole file. The comment is dropped, sections come out sorted by name
    // regardless of case with a blank line between them, and keys are sorted likewise. Only
    // persistent values reach the file; the registered default and the volatile value are left
    // out.
    DynConf& c = load("; comment\n[Zed]\nb = 2\n[alpha]\nKey = \"x;y\"\n");
    c.setDefaultValue("alpha", "default", "never written");
    c.setValue("alpha", "volatile", "never written", false);
    EXPECT_TRUE(c.setValue("Zed", "A", "new value", true));
    EXPECT_EQ(fileBytes(path), QByteArray("[alpha]\n"
                                          "Key = \"x;y\"\n"
                                          "\n"
                                          "[Zed]\n"
                                          "A = new value\n"
                                          "b = 2\n"));
    // Nothing else is left in the directory, hidden or not.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("kiv.ini")});

    // Persisting the value a registered default already has stores and writes nothing.
    QFile::remove(path);
    EXPECT_FALSE(c.setValue("alpha", "default", "never written", true));
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(DynConfTest, NoWriteBackWhenNotPersistent)
{
    // With persistent_config false, a persistent set still returns true and changes the value in
    // memory, but the file keeps its bytes, comment included.
    const QByteArray text = "[Config]\npersistent_config = false\n[S]\nk = 1 ; kept\n";
    DynConf& c = load(text);
    EXPECT_TRUE(c.setValue("S", "k", 2, true));
    EXPECT_EQ(fileBytes(path), text);
    EXPECT_EQ(c.getInt32("S", "k", 0), 2);
}

TEST_F(DynConfTest, WriteBackFailureKeepsValuesAndNotifies)
{
    QTemporaryDir sub;
    path = sub.filePath(QStringLiteral("kiv.ini"));
    ASSERT_TRUE(writeBytes(path, "[S]\nk = 1\n"));
    ASSERT_EQ(DynConf::init(path, kiv::LoggerRepository::getLogger("test.conf")), 0);
    DynConf& c = DynConf::instance();
    Recorder r;
    c.subscribe("S", &r, SLOT(onChanged(QString, kiv::IniSection)), Qt::DirectConnection);
    // Removing the directory makes the write fail. The set still returns true, keeps the new
    // value, notifies once and logs the error.
    ASSERT_TRUE(sub.remove());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(c.setValue("S", "k", 2, true));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Error saving the config: Cannot write to file error=General failure"), std::string::npos) << log;
    EXPECT_EQ(c.getInt32("S", "k", 0), 2);
    EXPECT_EQ(r.calls.size(), 1);
}

TEST_F(DynConfTest, InitErrors)
{
    const kiv::Logger& logger = kiv::LoggerRepository::getLogger("test.conf");
    testing::internal::CaptureStderr();
    // A missing file and an unparsable line each make init fail with its own code and leave
    // DynConf uninitialized, which is why the second init here is not fatal.
    EXPECT_EQ(DynConf::init(dir.filePath(QStringLiteral("missing.ini")), logger), -17);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Error reading config file: doesn't exist error=Resource not found"), std::string::npos) << log;
    EXPECT_FALSE(DynConf::initialized());

    QString bad = writeFile("[S]\nk = 1\nbroken line\n", QStringLiteral("bad.ini"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(DynConf::init(bad, logger), -3);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(("Error reading config file: Cannot parse line file=" + bad + " line=3 error=Invalid parameter")
                           .toStdString()),
              std::string::npos)
        << log;
    EXPECT_FALSE(DynConf::initialized());
    // Items are trimmed and empty ones dropped: " a ;; b;" gives a and b.
    EXPECT_EQ(DynConf::parseStringList(" a ;; b;"), (QStringList{"a", "b"}));
}

TEST_F(DynConfTest, InitTwiceIsFatal)
{
    load("[S]\n");
    // The second init without shutdown exits with status 255; EXPECT_EXIT runs it in a child, so
    // this binary goes on.
    EXPECT_EXIT(DynConf::init(path, kiv::LoggerRepository::getLogger("test.conf")), ::testing::ExitedWithCode(255),
                "");
}

TEST_F(DynConfTest, HostStoreRoundTrip)
{
    // Only the buffer hooks are installed. With the store empty, init writes the file's table
    // under KIV.INI as a compressed blob even though persistent_config is false; with it false,
    // the later persistent set leaves the store as it was.
    HostStore::setBufferPair();
    DynConf& c = load("[Config]\npersistent_config = false\n[S]\nk = from file\n");
    // The empty store received the file's table once, whatever persistent_config says.
    ASSERT_FALSE(HostStore::data()["KIV.INI"].isEmpty());
    kiv::IniSections stored = kiv::sectionsFromBlob(qUncompress(HostStore::data()["KIV.INI"]));
    EXPECT_EQ(stored[kiv::IniKey("s")][kiv::IniKey("k")], QStringLiteral("from file"));
    EXPECT_TRUE(c.setValue("S", "k", "changed", true));
    stored = kiv::sectionsFromBlob(qUncompress(HostStore::data()["KIV.INI"]));
    EXPECT_EQ(stored[kiv::IniKey("s")][kiv::IniKey("k")], QStringLiteral("from file"));
    DynConf::shutdown();

    // Persistent configuration on: changes reach the host's store, and the next start reads them
    // from there instead of the file.
    HostStore::data().clear();
    HostStore::setBufferPair();
    DynConf& d = load("[S]\nk = from file\nother = 1\n");
    // The key is spelled in another case than the file's, and the change still lands on k.
    EXPECT_TRUE(d.setValue("S", "K", "changed", true));
    DynConf::shutdown();
    writeFile("[S]\nk = file edited later\n");
    // The store now holds data, so init takes the table from it and ignores the edited file.
    ASSERT_EQ(DynConf::init(path, kiv::LoggerRepository::getLogger("test.conf")), 0);
    EXPECT_EQ(DynConf::instance().getString("S", "k"), QStringLiteral("changed"));
    EXPECT_EQ(DynConf::instance().getString("S", "other"), QStringLiteral("1"));
    DynConf::shutdown();

    // Data under KIV.INI that qUncompress cannot read makes init fail and leaves DynConf
    // uninitialized.
    HostStore::data()["KIV.INI"] = "not compressed";
    testing::internal::CaptureStderr();
    EXPECT_EQ(DynConf::init(path, kiv::LoggerRepository::getLogger("test.conf")), -21);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Cannot de-compress custom backend data"), std::string::npos) << log;
    EXPECT_FALSE(DynConf::initialized());
}

} // namespace

#include "DynConfTest.moc"
