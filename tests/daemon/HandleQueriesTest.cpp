// Queries over every client's handle table: the objects of external clients only or of all,
// table after table in client order and each in handle order; a station's media-session handle.
#include "core/HandleManager.h"
#include "core/MediaSession.h"
#include "core/NMSSessionHandle.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace kiv;

namespace {

// `of` creates the client's handle table on first use, which `find` never does. The returned
// handle is stored back in the session so tests can look it up later.
MediaSession* addSession(ClientSessionInfo& client)
{
    auto* session = new MediaSession(client, PropertyMap());
    session->setHandle(HandleManager<MediaSession>::of(client).add(session));
    return session;
}

// A ClientSessionData type other than the station handle, used to fill the station key with the
// wrong data.
struct OtherData : ClientSessionData {
};

TEST(HandleQueries, AllObjectsTableAfterTable)
{
    // Creation order fixes the client order. `internal` is built with false; `empty` never gets a
    // session.
    auto first = std::make_unique<ClientSessionInfo>(true);
    auto internal = std::make_unique<ClientSessionInfo>(false);
    auto empty = std::make_unique<ClientSessionInfo>(true);
    auto last = std::make_unique<ClientSessionInfo>(true);
    MediaSession* a1 = addSession(*first);
    MediaSession* i1 = addSession(*internal);
    MediaSession* a2 = addSession(*first);
    MediaSession* b1 = addSession(*last);
    MediaSession* i2 = addSession(*internal);

    struct Case {
        bool includeInternal;
        std::vector<MediaSession*> expected;
    };
    // i1 was created between a1 and a2, yet both of first's sessions come first. Results are
    // grouped by client in creation order, then by handle.
    const Case cases[] = {
        {false, {a1, a2, b1}},
        {true, {a1, a2, i1, i2, b1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.includeInternal);
        EXPECT_EQ(HandleManager<MediaSession>::allObjects(c.includeInternal), c.expected);
    }
    EXPECT_EQ(HandleManager<MediaSession>::find(*empty), nullptr) << "the query creates no table";

    const Handle gone = b1->getHandle();
    // Destroying the client also drops its table, so b1's handle is found nowhere and b1 leaves
    // the list.
    last.reset();
    EXPECT_EQ(HandleManager<MediaSession>::findAnywhere(gone), nullptr);
    EXPECT_EQ(HandleManager<MediaSession>::allObjects(true), (std::vector<MediaSession*>{a1, a2, i1, i2}));
}

TEST(HandleQueries, StationHandleOnlyUnderItsKey)
{
    ClientSessionInfo client(true);
    EXPECT_EQ(getNMSSessionHandle(client), nullptr);
    client.setData(NMSSessionHandle::clientDataKey, new OtherData);
    // Data under the station key that is not a station handle also gives null.
    EXPECT_EQ(getNMSSessionHandle(client), nullptr) << "other data under the key";
}

} // namespace
