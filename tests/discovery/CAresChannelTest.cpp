// The c-ares channel on the event loop: cancelAll ends every pending query at once and drops the
// notifiers, an interface that does not exist leaves the channel unbound, and a channel made
// after the last one went (the library cleaned up) works again.
#include "discovery/CAresChannel.h"

#include "../rpc/LogCapture.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <arpa/nameser.h>

#include <gtest/gtest.h>

using namespace kiv;

namespace {

void record(void* arg, int status, int, unsigned char*, int)
{
    static_cast<std::vector<int>*>(arg)->push_back(status);
}

TEST(CAresChannel, CancelEndsEveryQueryAndTheLibraryComesBack)
{
    // A server that never answers: the queries stay pending until cancelled.
    qputenv("KIV_DNS_SERVERS", "127.0.0.1:9");
    {
        auto first = std::make_unique<CAresChannel>();
        ASSERT_TRUE(first->isUsable());
        {
            CAresChannel second;
            std::vector<int> statuses;
            for (const char* name : {"a.example.test", "b.example.test"})
                ares_query(second.handle(), name, ns_c_in, ns_t_ptr, record, &statuses);
            second.updateNotifiers();
            EXPECT_FALSE(second.findChildren<QSocketNotifier*>().isEmpty());
            second.cancelAll();
            EXPECT_EQ(statuses, (std::vector<int>{ARES_ECANCELLED, ARES_ECANCELLED}));
            for (QSocketNotifier* notifier : second.findChildren<QSocketNotifier*>())
                EXPECT_FALSE(notifier->isEnabled()) << "dropped notifiers are off until they go";
        }
        LogCapture log;
        first->bindToInterface(0x7FFFFFF0u);
        EXPECT_TRUE(log.contains("Network interface index 2147483632 invalid"));
    }
    CAresChannel again;
    ASSERT_TRUE(again.isUsable());
    std::vector<int> statuses;
    ares_query(again.handle(), "c.example.test", ns_c_in, ns_t_ptr, record, &statuses);
    again.cancelAll();
    EXPECT_EQ(statuses, std::vector<int>{ARES_ECANCELLED});
    qunsetenv("KIV_DNS_SERVERS");
}

} // namespace
