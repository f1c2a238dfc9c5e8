#pragma once

// The process-wide table of service-discovery queries. The application holds a pointer to a
// query record that the table owns; every operation finds the query by that pointer's identity
// under the table's mutex and never reads through a pointer it does not know, so a destroyed
// query's pointer is refused instead of being read. Entries are shared: an operation or an
// event delivery keeps its query alive while it runs, also when another thread destroys it.
//
// The table knows the rest of the library only through its Backend, so it builds and runs on
// its own (the thread-checking test uses that).

#include "kiv_records.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kiv {

class SdQueryTable {
public:
    class Backend {
    public:
        virtual ~Backend() = default;
        virtual bool isStarted() = 0;
        // Both run under the table's mutex: a warning when query results are not subscribed,
        // and the registration of the table's shutdown with the started client.
        virtual void checkSubscription() = 0;
        virtual void registerShutdown(SdQueryTable& table) = 0;
        virtual int execute(const kiv_sd_query_impl_t& query) = 0;
        virtual int cancel(uint32_t handle) = 0;
        virtual void logError(const std::string& text) = 0;
        virtual void logInfo(const std::string& text) = 0;
    };

    using Release = void (*)(kiv_sd_query_impl_t* record);

    // One query: the record (released with the table's release function when the last
    // reference goes) and whether it was executed and has not finished (0 idle, 1 running).
    class Entry {
    public:
        Entry(kiv_sd_query_impl_t* record, Release release) : _record(record), _release(release) {}
        ~Entry() { _release(_record); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        kiv_sd_query_impl_t* record() const { return _record; }
        uint32_t handle() const { return _record->handle; }
        bool isRunning() const { return _running.load() != 0; }
        // Compare-and-swap of the running flag; true when it held from.
        bool switchRunning(uint32_t from, uint32_t to) { return _running.compare_exchange_strong(from, to); }

    private:
        kiv_sd_query_impl_t* const _record;
        const Release _release;
        std::atomic<uint32_t> _running{0};
    };
    using EntryRef = std::shared_ptr<Entry>;

    SdQueryTable(Backend& backend, Release release);
    ~SdQueryTable();
    SdQueryTable(const SdQueryTable&) = delete;
    SdQueryTable& operator=(const SdQueryTable&) = delete;

    // Takes the record, gives it the next handle and enters it; the handle.
    uint32_t insert(kiv_sd_query_impl_t* record);
    int execute(const kiv_sd_query_impl_t* query);
    int cancel(const kiv_sd_query_impl_t* query);
    int destroy(const kiv_sd_query_impl_t* query);
    // The query an event is about; null (logged) when the table does not know it. An event with
    // an error is the query's last one: the query may be executed again.
    EntryRef forEvent(uint64_t handle, int32_t error);
    // The client stops: running queries are cancelled and every query leaves the table.
    void shutdown();
    size_t size();

    // The library's own table, built on first use.
    static SdQueryTable& instance();

private:
    EntryRef find(const kiv_sd_query_impl_t* query);

    Backend& _backend;
    const Release _release;
    std::mutex _mutex;
    bool _callbackRegistered = false;
    uint32_t _counter = 1;
    std::map<uint32_t, EntryRef> _byHandle;
    std::unordered_map<const kiv_sd_query_impl_t*, EntryRef> _byRecord;
};

} // namespace kiv
