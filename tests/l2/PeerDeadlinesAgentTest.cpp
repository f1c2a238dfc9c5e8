#include "DriverTestSupport.h"
#include "l2/PeerDeadlines.h"

#include <QObject>

#include <gtest/gtest.h>

#include <map>

using namespace kiv;
using kivtest::waitUntil;

namespace {

// A table of neighbours that come and go in bursts: those that said goodbye leave their queue
// entries behind, and the queue must not grow by a burst each time; the neighbours kept across
// the bursts still go at their own deadlines.
TEST(PeerDeadlines, BurstsThatComeAndGoDoNotGrowTheQueueAndKeptNeighboursStillExpire)
{
    QObject owner;
    std::map<int, PeerDeadlines<int>::Slot> table;
    std::vector<int> expired;
    PeerDeadlines<int> deadlines(
        &owner,
        [&](const int& key) {
            const auto found = table.find(key);
            return found == table.end() ? nullptr : &found->second;
        },
        [&](const int& key) {
            expired.push_back(key);
            table.erase(key);
            return true;
        });
    for (int key = 0; key < 10; ++key)
        deadlines.set(key, table[key], std::chrono::milliseconds(200 + 10 * key));
    for (int burst = 1; burst <= 5; ++burst) {
        for (int i = 0; i < 1000; ++i) {
            const int key = burst * 10000 + i;
            deadlines.set(key, table[key], std::chrono::minutes(2));
        }
        for (int i = 0; i < 1000; ++i)
            table.erase(burst * 10000 + i);
    }
    EXPECT_LE(deadlines.queued(), 2u * 1010u);
    ASSERT_TRUE(waitUntil([&] { return expired.size() == 10; }, 3000));
    EXPECT_EQ(expired, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(table.empty());
}

} // namespace
