/*
 * Checks ClientSessionInfo in two parts: session ids that are handed out in order and looked up
 * through a process-wide registry, and the keyed data each session owns. The registry drops a
 * session when it is destroyed. Each session's data can be replaced, erased and cleared, and is
 * destroyed newest first. Tracked appends its name to a shared list when destroyed, so the tests
 * can see when and in what order the session deleted each object.
 */
#include "runtime/ClientSessionInfo.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using kiv::ClientSessionInfo;

// Appends its name to a shared log when destroyed.
struct Tracked : kiv::ClientSessionData {
    Tracked() = default;
    Tracked(QStringList* log, QString name) : log(log), name(std::move(name)) {}
    // Writes only when a log was given, so the default-constructed form logs nothing.
    ~Tracked() override
    {
        if (log)
            log->append(name);
    }
    QStringList* log = nullptr;
    QString name;
};

// A second data type, so getData can be asked for the wrong type under a key that holds a Tracked.
struct Other : kiv::ClientSessionData {};

// The first test of its own binary: the first session of the process has id 2.
TEST(ClientSessionInfo, SequentialIdsAndRegistry)
{
    // Ids are process-wide, so 2 and 3 hold only if no session was made earlier in this binary;
    // running another test first would shift them.
    auto first = std::make_unique<ClientSessionInfo>(true);
    EXPECT_EQ(first->getId(), 2u);
    auto second = std::make_unique<ClientSessionInfo>(false);
    EXPECT_EQ(second->getId(), 3u);
    EXPECT_TRUE(first->isExternal());
    EXPECT_FALSE(second->isExternal());
    EXPECT_EQ(ClientSessionInfo::getClientSessionInfo(3), second.get());
    // The registry lists live sessions in creation order.
    EXPECT_EQ(ClientSessionInfo::getAll(), (QList<ClientSessionInfo*>{first.get(), second.get()}));

    first.reset();
    // Destroying the session removes it from the registry; its old id and an id never issued both
    // give null.
    EXPECT_EQ(ClientSessionInfo::getClientSessionInfo(2), nullptr);
    EXPECT_EQ(ClientSessionInfo::getAll(), QList<ClientSessionInfo*>{second.get()});
    EXPECT_EQ(ClientSessionInfo::getClientSessionInfo(99), nullptr);
}

TEST(ClientSessionInfo, DataIsOwnedReplacedAndDestroyedNewestFirst)
{
    QStringList destroyed;
    {
        ClientSessionInfo session(true);
        session.setData("A", new Tracked(&destroyed, "a1"));
        session.setData("B", new Tracked(&destroyed, "b"));
        session.setData("A", new Tracked(&destroyed, "a2"));  // replaces and moves to the end
        // The replaced object is destroyed at once, not when the session ends.
        EXPECT_EQ(destroyed, QStringList{"a1"});
        session.setData("C", new Tracked(&destroyed, "c"));
        session.setData("Null", nullptr);
        EXPECT_FALSE(session.hasData("Null"));
        EXPECT_FALSE(session.hasData("a"));  // keys are case-sensitive
        EXPECT_EQ(session.getData<Tracked>("A")->name, QStringLiteral("a2"));
        // A key holding another type gives null, not a cast to the wrong type.
        EXPECT_EQ(session.getData<Other>("A"), nullptr);

        testing::internal::CaptureStderr();
        // Erasing an absent key only logs; the other entries stay.
        session.erase("missing");
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Client session data unknown: missing"), std::string::npos);
        EXPECT_TRUE(session.hasData("B"));

        session.erase("B");
        EXPECT_EQ(destroyed, (QStringList{"a1", "b"}));
        EXPECT_FALSE(session.hasData("B"));
    }
    // Left at the end are A, moved behind B when it was replaced, then C; newest first gives c,
    // then a2.
    EXPECT_EQ(destroyed, (QStringList{"a1", "b", "c", "a2"}));
}

TEST(ClientSessionInfo, GetOrCreateData)
{
    ClientSessionInfo session(false);
    // The first call makes a Tracked under the key; the second returns that same object, and
    // getDataFromKey sees it untyped.
    Tracked* made = session.getOrCreateData<Tracked>("HandleManager<Flow>");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(session.getOrCreateData<Tracked>("HandleManager<Flow>"), made);
    EXPECT_EQ(session.getDataFromKey("HandleManager<Flow>"), made);
    session.clear();
    EXPECT_FALSE(session.hasData("HandleManager<Flow>"));
}

} // namespace
