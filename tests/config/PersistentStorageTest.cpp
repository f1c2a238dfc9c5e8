/*
 * Tests PersistentStorage, an IO device whose bytes live behind host hooks, global function
 * pointers filled here from HostStore, which keeps the stored data and counts calls. init must
 * precede opening a device and shutdown undoes it; the fixture resets HostStore around each test
 * and shuts down afterwards, so no hooks, data or init state carry over.
 */
#include "HostStore.h"
#include "config/PersistentStorage.h"

#include <gtest/gtest.h>

namespace {

class PersistentStorageTest : public ::testing::Test {
protected:
    void SetUp() override { HostStore::reset(); }
    void TearDown() override
    {
        kiv::PersistentStorage::shutdown();
        HostStore::reset();
    }
};

// The result stays non-zero before init and while only one buffer hook is set; either complete
// pair, buffers or strings, gives 0.
TEST_F(PersistentStorageTest, ImplementedOnlyWithACompletePair)
{
    EXPECT_EQ(kiv::PersistentStorage::isPersistentStorageImplemented(), -2);
    kiv::PersistentStorage::init();
    EXPECT_EQ(kiv::PersistentStorage::isPersistentStorageImplemented(), -16);
    kiv_persistent_read_buf = HostStore::readBuf;
    EXPECT_EQ(kiv::PersistentStorage::isPersistentStorageImplemented(), -16);
    kiv_persistent_write_buf = HostStore::writeBuf;
    EXPECT_EQ(kiv::PersistentStorage::isPersistentStorageImplemented(), 0);
    HostStore::reset();
    HostStore::setStringPair();
    EXPECT_EQ(kiv::PersistentStorage::isPersistentStorageImplemented(), 0);

    // shutdown calls the registered shut hook and returns to the pre-init result.
    kiv_shut_persistent_storage_func = HostStore::shutDown;
    kiv::PersistentStorage::shutdown();
    EXPECT_TRUE(HostStore::shut());
    EXPECT_EQ(kiv::PersistentStorage::isPersistentStorageImplemented(), -2);
}

TEST_F(PersistentStorageTest, DeviceErrors)
{
    {
        // Built before init, the device records its error at construction and open fails.
        kiv::PersistentStorage device(QStringLiteral("K"));
        EXPECT_EQ(device.errorMsg(), QStringLiteral("Persistent Storage API not implemented, could not instantiate device"));
        EXPECT_FALSE(device.open(QIODevice::ReadWrite));
    }
    kiv::PersistentStorage::init();
    {
        kiv::PersistentStorage device(QStringLiteral("K"));
        EXPECT_FALSE(device.open(QIODevice::ReadWrite));
        EXPECT_EQ(device.errorMsg(), QStringLiteral("PersistentStorage open failed, because PersistentStorage is not implemented"));
    }
    HostStore::setBufferPair();
    // A second device for K is refused while first is alive; one for L is accepted.
    kiv::PersistentStorage first(QStringLiteral("K"));
    EXPECT_TRUE(first.isValid());
    {
        kiv::PersistentStorage second(QStringLiteral("K"));
        EXPECT_EQ(second.errorMsg(),
                  QStringLiteral("Attempt to instantiate a Persistent Storage IO Device more than once for the same key"));
    }
    kiv::PersistentStorage other(QStringLiteral("L"));
    EXPECT_TRUE(other.isValid());
    EXPECT_FALSE(first.seek(0));
}

// Each row installs hooks and expects calls only on the pair that should serve them; with both
// pairs present the buffer pair is used.
TEST_F(PersistentStorageTest, ReadsStoredValueWithTheChosenHooks)
{
    const struct {
        const char* name;
        void (*setHooks)();
        int bufferCalls;
        int stringCalls;
    } cases[] = {
        {"buffer pair", [] { HostStore::setBufferPair(); }, 3, 0},
        {"string pair", [] { HostStore::setStringPair(); }, 0, 3},
        {"both pairs: buffers win", [] { HostStore::setBufferPair(); HostStore::setStringPair(); }, 3, 0},
    };
    for (const auto& c : cases) {
        // The fixture resets once per test, so each row clears hooks and data here and shuts down
        // at its end.
        HostStore::reset();
        c.setHooks();
        kiv::PersistentStorage::init();
        kiv::PersistentStorage device(QStringLiteral("KIV.INI"));
        ASSERT_TRUE(device.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) << c.name;
        // The explicit length keeps the leading zero byte, which the const char* constructor would
        // take as the end.
        QByteArray value("\x00\x01stored\xFF", 10);
        EXPECT_EQ(device.write(value), 10) << c.name;
        EXPECT_EQ(HostStore::data()["KIV.INI"], value) << c.name;
        EXPECT_EQ(device.readAll(), value) << c.name;
        // Once handed out, the next read loads the store again.
        HostStore::data()["KIV.INI"] = "changed";
        EXPECT_EQ(device.readAll(), QByteArray("changed")) << c.name;
        EXPECT_EQ(HostStore::bufferCalls(), c.bufferCalls) << c.name;
        EXPECT_EQ(HostStore::stringCalls(), c.stringCalls) << c.name;
        device.close();
        kiv::PersistentStorage::shutdown();
    }
}

// An empty store opens valid with nothing to read; a failing write hook makes write return -1, and
// without the size hook bytesAvailable and read fail.
TEST_F(PersistentStorageTest, EmptyStoreAndFailingHooks)
{
    kiv::PersistentStorage::init();
    HostStore::setBufferPair();
    kiv::PersistentStorage device(QStringLiteral("KIV.INI"));
    ASSERT_TRUE(device.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    EXPECT_EQ(device.bytesAvailable(), 0);
    EXPECT_TRUE(device.isValid());
    EXPECT_TRUE(device.readAll().isEmpty());

    kiv_persistent_write_buf = HostStore::failingWrite;
    EXPECT_EQ(device.write("x", 1), -1);

    // Read hook without the size hook: the read is refused.
    kiv_size_persistent_storage_func = nullptr;
    EXPECT_EQ(device.bytesAvailable(), 0);
    EXPECT_EQ(device.errorMsg(), QStringLiteral("PersistentStorage:bytesAvailable:ErrorLoadingCache"));
    char byte;
    EXPECT_EQ(device.read(&byte, 1), -1);
}

// In the blob each count is a 32-bit big-endian number and each string its byte length then UTF-16
// big-endian units, ffffffff marking a null string; names are lower-cased and written in
// descending order, so "b" precedes "a" and "key", 6 bytes, precedes "a".
TEST(ConfigBlob, LayoutIsLowerCaseDescending)
{
    kiv::IniSections t;
    t[kiv::IniKey("A")][kiv::IniKey("x")] = QStringLiteral("1");
    t[kiv::IniKey("B")][kiv::IniKey("Key")] = QStringLiteral("v");
    t[kiv::IniKey("B")][kiv::IniKey("a")] = QString();
    const QByteArray expected = QByteArray::fromHex("00000002"                  // sections
                                                    "00000002" "0062"           // "b"
                                                    "00000002"                  // keys
                                                    "00000006" "006b00650079"   // "key"
                                                    "00000002" "0076"           // "v"
                                                    "00000002" "0061"           // "a"
                                                    "ffffffff"                  // null value
                                                    "00000002" "0061"           // "a"
                                                    "00000001"
                                                    "00000002" "0078" "00000002" "0031");
    EXPECT_EQ(kiv::sectionsToBlob(t).toHex(), expected.toHex());

    // Reading back yields ascending order and the lower-case spellings stored in the blob, while
    // lookups still ignore case.
    kiv::IniSections back = kiv::sectionsFromBlob(expected);
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back.firstKey().getOrigCase(), QStringLiteral("a"));
    EXPECT_EQ(back.lastKey().getOrigCase(), QStringLiteral("b"));
    EXPECT_EQ(back[kiv::IniKey("b")].firstKey().getOrigCase(), QStringLiteral("a"));
    EXPECT_EQ(back[kiv::IniKey("B")][kiv::IniKey("KEY")], QStringLiteral("v"));

    // A blob cut three bytes short, or a count of ffffffff, gives an empty map rather than a
    // partial one.
    EXPECT_TRUE(kiv::sectionsFromBlob(expected.left(expected.size() - 3)).isEmpty());
    EXPECT_TRUE(kiv::sectionsFromBlob(QByteArray::fromHex("ffffffff")).isEmpty());
}

} // namespace
