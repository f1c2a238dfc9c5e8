#pragma once

// Two threads hammer one service-discovery query table with execute, cancel, destroy and event
// lookups on a few shared query pointers, for a while. A pointer that the table no longer knows
// is replaced by a new query. Needs nothing of the library but the table itself, so it can run
// in a ThreadSanitizer build of its own.

#include "SdQueryTable.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace sdrace {

class Backend : public kiv::SdQueryTable::Backend {
public:
    bool isStarted() override { return started.load(); }
    void checkSubscription() override {}
    void registerShutdown(kiv::SdQueryTable&) override { registrations.fetch_add(1); }
    int execute(const kiv_sd_query_impl_t& query) override
    {
        // Reads the record as the stub's encoder would.
        seen.fetch_add(query.service_type[0] == '_' ? 1 : 0);
        return executes.fetch_add(1) % 7 == 6 ? -8 : 0;
    }
    int cancel(uint32_t) override { return cancels.fetch_add(1) % 5 == 4 ? -8 : 0; }
    void logError(const std::string&) override { errors.fetch_add(1); }
    void logInfo(const std::string&) override {}

    std::atomic<bool> started{true};
    std::atomic<int> registrations{0}, executes{0}, cancels{0}, errors{0}, seen{0};
};

inline void releaseQuery(kiv_sd_query_impl_t* record)
{
    std::free(record->service_type);
    std::free(record->domain_search);
    std::free(record);
}

inline kiv_sd_query_impl_t* newQuery()
{
    auto* record = static_cast<kiv_sd_query_impl_t*>(std::calloc(1, sizeof(kiv_sd_query_impl_t)));
    record->service_type = reinterpret_cast<unsigned char*>(strdup("_sip._udp"));
    return record;
}

struct Result {
    long operations = 0;
    size_t leftAfterShutdown = 0;
};

inline Result run(std::chrono::milliseconds duration)
{
    constexpr int Slots = 4;
    Backend backend;
    kiv::SdQueryTable table(backend, releaseQuery);
    std::atomic<kiv_sd_query_impl_t*> slots[Slots];
    std::atomic<uint32_t> handles[Slots];
    for (int i = 0; i < Slots; ++i) {
        kiv_sd_query_impl_t* q = newQuery();
        handles[i].store(table.insert(q));
        slots[i].store(q);
    }
    std::atomic<long> operations{0};
    const auto end = std::chrono::steady_clock::now() + duration;

    auto worker = [&](unsigned seed) {
        std::mt19937 rng(seed);
        while (std::chrono::steady_clock::now() < end) {
            const int i = int(rng() % Slots);
            kiv_sd_query_impl_t* q = slots[i].load();
            int rc = 0;
            switch (rng() % 8) {
            case 0:
            case 1:
            case 2:
                rc = table.execute(q);
                break;
            case 3:
            case 4:
                rc = table.cancel(q);
                break;
            case 5:
                rc = table.destroy(q);
                break;
            default: {
                // An event as the delivery thread sees it; the entry keeps the record alive
                // while the handler reads it, whoever destroys the query meanwhile.
                const kiv::SdQueryTable::EntryRef entry = table.forEvent(handles[i].load(), int32_t(rng() % 3) - 1);
                if (entry && entry->record()->service_type[0] != '_')
                    std::abort();
                break;
            }
            }
            if (rc == -3) {
                kiv_sd_query_impl_t* fresh = newQuery();
                const uint32_t handle = table.insert(fresh);
                if (slots[i].compare_exchange_strong(q, fresh))
                    handles[i].store(handle);
                else
                    table.destroy(fresh);
            }
            operations.fetch_add(1);
        }
    };
    std::thread a(worker, 1u);
    std::thread b(worker, 2u);
    a.join();
    b.join();

    table.shutdown();
    Result result;
    result.operations = operations.load();
    result.leftAfterShutdown = table.size();
    return result;
}

} // namespace sdrace
