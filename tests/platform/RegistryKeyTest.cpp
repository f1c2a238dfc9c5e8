/*
 * Tests RegistryKey, a registry-style store of keys and values kept in files under KIV_STATE_DIR.
 * The fixture gives each test its own temporary state directory, and base() opens the LocalMachine
 * root and creates the test key below it. The checks cover value types, case-insensitive names,
 * error codes through getLastError or SystemError, names that look like paths, damaged values
 * files, keys tied to the boot, batch writes, and subkey listing. runChild reruns this binary on
 * one DISABLED_ RegistryChild test to show that a second process sees the same store.
 */
#include "runtime/SystemError.h"
#include "TestNetns.h"
#include "platform/RegistryKey.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

using kiv::RegistryKey;

namespace {

// Backslash-separated key path below the root; every test works under it.
const char kBase[] = "SOFTWARE\\Orvan Systems\\Kivora\\Test";

class RegistryKeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        qputenv("KIV_STATE_DIR", _dir.path().toLocal8Bit());
    }
    void TearDown() override { qunsetenv("KIV_STATE_DIR"); }

    // Called more than once in a test with different rights: once the key exists, the later calls
    // return a handle limited to the rights asked for, as the read-only and QueryValue handles
    // show.
    std::unique_ptr<RegistryKey> base(int rights = RegistryKey::AllAccess)
    {
        auto root = RegistryKey::open(RegistryKey::LocalMachine, QString(), RegistryKey::AllAccess, false);
        return root ? root->createSubKey(QLatin1String(kBase), rights, 0) : nullptr;
    }

    // Runs one disabled test of this binary in a fresh process on the same store.
    bool runChild(const char* test, QString& output)
    {
        QByteArray out;
        QByteArray err;
        int code = runProgram(QCoreApplication::applicationFilePath(),
                              {QStringLiteral("--gtest_filter=RegistryChild.%1").arg(QLatin1String(test)),
                               QStringLiteral("--gtest_also_run_disabled_tests")},
                              &out, &err);
        output = QString::fromLocal8Bit(out + err);
        return code == 0 && output.contains(QLatin1String("[       OK ]"));
    }

    QTemporaryDir _dir;
};

TEST_F(RegistryKeyTest, ValuesKeepTheirTypeAndNamesIgnoreCase)
{
    auto key = base();
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->setValue(QStringLiteral("ImagePath"), QStringLiteral("/opt/kiv/bin/kivd")));
    EXPECT_TRUE(key->setValue(QStringLiteral("Start"), 2));
    EXPECT_TRUE(key->setValue(QStringLiteral("Big"), 0xFFFFFFFFu));
    // Integers are stored as dword, so -1 reads back as 0xFFFFFFFF.
    EXPECT_TRUE(key->setValue(QStringLiteral("Negative"), -1));

    QVariant v;
    ASSERT_TRUE(key->getValue(QStringLiteral("imagepath"), v));
    EXPECT_EQ(v.userType(), QMetaType::QString);
    EXPECT_EQ(v.toString(), QStringLiteral("/opt/kiv/bin/kivd"));
    ASSERT_TRUE(key->getValue(QStringLiteral("START"), v));
    // Start was written as an int but comes back with type UInt.
    EXPECT_EQ(v.userType(), QMetaType::UInt);
    EXPECT_EQ(v.toUInt(), 2u);
    ASSERT_TRUE(key->getValue(QStringLiteral("Big"), v));
    EXPECT_EQ(v.toUInt(), 0xFFFFFFFFu);
    ASSERT_TRUE(key->getValue(QStringLiteral("Negative"), v));
    EXPECT_EQ(v.toUInt(), 0xFFFFFFFFu);
    EXPECT_EQ(key->getLastError(), 0);

    // The key opened again under another spelling is the same key.
    auto same = RegistryKey::open(RegistryKey::LocalMachine, QStringLiteral("software\\ORVAN SYSTEMS\\kivora\\test"),
                                  RegistryKey::Read, false);
    ASSERT_TRUE(same);
    ASSERT_TRUE(same->getValue(QStringLiteral("ImagePath"), v));
    EXPECT_EQ(v.toString(), QStringLiteral("/opt/kiv/bin/kivd"));
}

TEST_F(RegistryKeyTest, RefusalsGiveTheirCodes)
{
    auto key = base();
    ASSERT_TRUE(key);
    QVariant v;

    // Each op must fail and leave the given error code in the key it was called on.
    struct Case {
        const char* what;
        RegistryKey* key;
        std::function<bool()> op;
        int code;
    };
    auto readOnly = RegistryKey::open(RegistryKey::LocalMachine, QLatin1String(kBase), RegistryKey::Read, false);
    auto writeOnly = RegistryKey::open(RegistryKey::LocalMachine, QLatin1String(kBase), RegistryKey::SetValue, false);
    ASSERT_TRUE(readOnly && writeOnly);
    // Bools, byte arrays, invalid variants and 300-character names give EINVAL; missing values,
    // keys and trees give ENOENT; acting without the needed right gives EACCES.
    const Case cases[] = {
        {"bool value", key.get(), [&] { return key->setValue(QStringLiteral("b"), true); }, EINVAL},
        {"byte block", key.get(), [&] { return key->setValue(QStringLiteral("b"), QByteArray("x")); }, EINVAL},
        {"invalid variant", key.get(), [&] { return key->setValue(QStringLiteral("b"), QVariant()); }, EINVAL},
        {"missing value", key.get(), [&] { return key->getValue(QStringLiteral("nothing"), v); }, ENOENT},
        {"missing key", key.get(),
         [&] { return key->openSubKey(QStringLiteral("nope\\deeper"), RegistryKey::Read) != nullptr; }, ENOENT},
        {"missing tree", key.get(), [&] { return key->deleteSubKeyTree(QStringLiteral("nope")); }, ENOENT},
        {"name too long", key.get(),
         [&] { return key->createSubKey(QString(300, QLatin1Char('a')), RegistryKey::Read, 0) != nullptr; }, EINVAL},
        {"set without the right", readOnly.get(), [&] { return readOnly->setValue(QStringLiteral("x"), 1); }, EACCES},
        {"query without the right", writeOnly.get(), [&] { return writeOnly->getValue(QStringLiteral("x"), v); }, EACCES},
        {"create without the right", readOnly.get(),
         [&] { return readOnly->createSubKey(QStringLiteral("new"), RegistryKey::Read, 0) != nullptr; }, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.op());
        EXPECT_EQ(c.key->getLastError(), c.code);
    }

    // A bad root refuses, by exception when asked to.
    EXPECT_EQ(RegistryKey::open(static_cast<RegistryKey::RootKeys>(1), QString(), RegistryKey::Read, false), nullptr);
    EXPECT_THROW(RegistryKey::open(static_cast<RegistryKey::RootKeys>(1), QString(), RegistryKey::Read, true),
                 kiv::SystemError);

    // Keys made from a throwing key throw with the code.
    key->setThrowOnError(true);
    auto child = key->createSubKey(QStringLiteral("child"), RegistryKey::Read, 0);
    ASSERT_TRUE(child);
    try {
        child->getValue(QStringLiteral("missing"), v);
        FAIL() << "no exception";
    } catch (const kiv::SystemError& e) {
        EXPECT_EQ(e.error(), ENOENT);
    }
}

TEST_F(RegistryKeyTest, NamesNeverLeaveTheStore)
{
    auto key = base();
    ASSERT_TRUE(key);
    // Dots, slashes, the values file name and URL-style escapes are all stored as plain key names:
    // each gets its own key, and none resolves to a path outside the store.
    const QString names[] = {QStringLiteral(".."), QStringLiteral("a/../../../escape"), QStringLiteral("."),
                             QStringLiteral(".values"), QStringLiteral("%2E%2E")};
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        auto sub = key->createSubKey(name, RegistryKey::AllAccess, 0);
        ASSERT_TRUE(sub);
        EXPECT_TRUE(sub->setValue(QStringLiteral("v"), name));
        QVariant v;
        auto again = key->openSubKey(name, RegistryKey::Read);
        ASSERT_TRUE(again);
        ASSERT_TRUE(again->getValue(QStringLiteral("v"), v));
        EXPECT_EQ(v.toString(), name);
    }
    // Each name is its own key, and nothing was written beside the store.
    QStringList outside = QDir(_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    EXPECT_EQ(outside, QStringList{QStringLiteral("registry")});
    QVariant v;
    // The key named ".." holds its own value instead of pointing at its parent.
    ASSERT_TRUE(key->openSubKey(QStringLiteral(".."), RegistryKey::Read)->getValue(QStringLiteral("v"), v));
    EXPECT_EQ(v.toString(), QStringLiteral(".."));
}

TEST_F(RegistryKeyTest, DamagedValuesFileIsReportedAndKept)
{
    auto key = base();
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->setValue(QStringLiteral("a"), 1));
    QString file;
    // Searches the state directory for the .values file written by setValue and keeps the last one
    // found.
    QDirIterator it(_dir.path(), {QStringLiteral(".values")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        file = it.next();
    ASSERT_FALSE(file.isEmpty());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // JSON cut off in the middle, so it cannot be parsed.
    const QByteArray damaged = "{\"a\": {\"name\": \"a\", \"type\": \"dword\", \"da";
    f.write(damaged);
    f.close();

    QVariant v;
    EXPECT_FALSE(key->getValue(QStringLiteral("a"), v));
    EXPECT_EQ(key->getLastError(), EBADMSG);
    // A change would lose the other values: it is refused and the file left for inspection.
    EXPECT_FALSE(key->setValue(QStringLiteral("b"), 2));
    EXPECT_EQ(key->getLastError(), EBADMSG);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), damaged);
}

TEST_F(RegistryKeyTest, VolatileKeyIsGoneAfterAReboot)
{
    auto key = base();
    ASSERT_TRUE(key);
    // The Volatile option puts the marker on the first key it creates, "volatile", and on disk the
    // path is in lower case.
    auto vol = key->createSubKey(QStringLiteral("Volatile\\Inner"), RegistryKey::AllAccess, RegistryKey::Volatile);
    ASSERT_TRUE(vol);
    ASSERT_TRUE(vol->setValue(QStringLiteral("x"), 1));
    ASSERT_TRUE(key->openSubKey(QStringLiteral("Volatile\\Inner"), RegistryKey::Read));

    // The marker carries the boot it was made in; another boot id stands for a restart.
    QString marker = _dir.path() + QStringLiteral("/registry/local_machine/software/orvan systems/kivora/test/volatile/.volatile");
    ASSERT_TRUE(QFile::exists(marker));
    QFile f(marker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("00000000-0000-0000-0000-000000000000\n");
    f.close();

    // With the marker rewritten, opening the key fails with ENOENT, just as it would after a
    // restart.
    EXPECT_EQ(key->openSubKey(QStringLiteral("Volatile\\Inner"), RegistryKey::Read), nullptr);
    EXPECT_EQ(key->getLastError(), ENOENT);
    // Created again, it starts empty.
    auto fresh = key->createSubKey(QStringLiteral("Volatile\\Inner"), RegistryKey::AllAccess, 0);
    ASSERT_TRUE(fresh);
    QVariant v;
    EXPECT_FALSE(fresh->getValue(QStringLiteral("x"), v));
}

TEST_F(RegistryKeyTest, KeysSurviveTheProcessAndDeletedTreesAreGone)
{
    auto key = base();
    ASSERT_TRUE(key);
    auto deep = key->createSubKey(QStringLiteral("Tree\\Branch\\Leaf"), RegistryKey::AllAccess, 0);
    ASSERT_TRUE(deep);
    ASSERT_TRUE(deep->setValue(QStringLiteral("Name"), QStringLiteral("leaf")));
    ASSERT_TRUE(deep->setValue(QStringLiteral("Count"), 7));
    auto keep = key->createSubKey(QStringLiteral("Kept"), RegistryKey::AllAccess, 0);
    ASSERT_TRUE(keep && keep->setValue(QStringLiteral("Here"), 1));

    QString output;
    // The child process must read the values this process wrote.
    EXPECT_TRUE(runChild("DISABLED_ReadsWhatAnotherProcessWrote", output)) << output.toStdString();

    EXPECT_TRUE(key->deleteSubKeyTree(QStringLiteral("Tree")));
    EXPECT_EQ(key->openSubKey(QStringLiteral("Tree\\Branch"), RegistryKey::Read), nullptr);
    // The open handle below the deleted tree now fails too.
    QVariant v;
    // The deep handle was opened before the tree was deleted; its reads now fail with ENOENT.
    EXPECT_FALSE(deep->getValue(QStringLiteral("Name"), v));
    EXPECT_EQ(deep->getLastError(), ENOENT);

    // A second child must see the tree gone and the Kept key still there.
    EXPECT_TRUE(runChild("DISABLED_SeesTheTreeGone", output)) << output.toStdString();
}

// Run only in a child process started by the test above.
TEST(RegistryChild, DISABLED_ReadsWhatAnotherProcessWrote)
{
    auto leaf = RegistryKey::open(RegistryKey::LocalMachine, QLatin1String(kBase) + QStringLiteral("\\Tree\\Branch\\Leaf"),
                                  RegistryKey::Read, false);
    ASSERT_TRUE(leaf);
    QVariant v;
    ASSERT_TRUE(leaf->getValue(QStringLiteral("Name"), v));
    EXPECT_EQ(v.toString(), QStringLiteral("leaf"));
    ASSERT_TRUE(leaf->getValue(QStringLiteral("Count"), v));
    EXPECT_EQ(v.toUInt(), 7u);
}

TEST(RegistryChild, DISABLED_SeesTheTreeGone)
{
    auto base = RegistryKey::open(RegistryKey::LocalMachine, QLatin1String(kBase), RegistryKey::Read, false);
    ASSERT_TRUE(base);
    EXPECT_EQ(base->openSubKey(QStringLiteral("Tree"), RegistryKey::Read), nullptr);
    EXPECT_EQ(base->openSubKey(QStringLiteral("Tree\\Branch\\Leaf"), RegistryKey::Read), nullptr);
    auto kept = base->openSubKey(QStringLiteral("Kept"), RegistryKey::Read);
    ASSERT_TRUE(kept);
    QVariant v;
    EXPECT_TRUE(kept->getValue(QStringLiteral("Here"), v));
}

} // namespace

namespace {

TEST_F(RegistryKeyTest, SeveralValuesInOneWriteAndSubKeyNames)
{
    auto key = base();
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->setValue(QStringLiteral("Kept"), QStringLiteral("old")));
    // setValues writes several values at once. "kept" matches the existing "Kept" without regard
    // to case and replaces its value.
    ASSERT_TRUE(key->setValues({{QStringLiteral("Name"), QStringLiteral("x")}, {QStringLiteral("Count"), 7u},
                                {QStringLiteral("kept"), QStringLiteral("new")}}));
    QVariant v;
    ASSERT_TRUE(key->getValue(QStringLiteral("name"), v));
    EXPECT_EQ(v.toString(), QStringLiteral("x"));
    ASSERT_TRUE(key->getValue(QStringLiteral("Count"), v));
    EXPECT_EQ(v.toUInt(), 7u);
    ASSERT_TRUE(key->getValue(QStringLiteral("Kept"), v));
    EXPECT_EQ(v.toString(), QStringLiteral("new"));
    // One value of an unsupported type refuses the whole write.
    EXPECT_FALSE(key->setValues({{QStringLiteral("Name"), QStringLiteral("y")}, {QStringLiteral("Bad"), 1.5}}));
    EXPECT_EQ(key->getLastError(), EINVAL);
    ASSERT_TRUE(key->getValue(QStringLiteral("Name"), v));
    EXPECT_EQ(v.toString(), QStringLiteral("x"));
    auto readOnly = base(RegistryKey::Read);
    // A handle without the write right gets EACCES for batch writes too.
    EXPECT_FALSE(readOnly->setValues({{QStringLiteral("Name"), QStringLiteral("z")}}));
    EXPECT_EQ(readOnly->getLastError(), EACCES);

    // "a\\b" creates a and then b inside it, so the listing shows only "a" at this level.
    for (const char* name : {"kiv_policy_1.2.3.4_5_UDP", "Other Key", "a\\b", "x.y"})
        ASSERT_TRUE(key->createSubKey(QLatin1String(name), RegistryKey::AllAccess, 0)) << name;
    // Names are listed in lower case and in sorted order, direct children only.
    EXPECT_EQ(key->subKeyNames(), (QStringList{"a", "kiv_policy_1.2.3.4_5_udp", "other key", "x.y"}));
    EXPECT_TRUE(base(RegistryKey::Read)->subKeyNames().size() == 4);
    // A handle opened with only QueryValue cannot enumerate: it gets an empty list and EACCES.
    auto noEnumerate = base(RegistryKey::QueryValue);
    EXPECT_TRUE(noEnumerate->subKeyNames().isEmpty());
    EXPECT_EQ(noEnumerate->getLastError(), EACCES);
}

} // namespace
