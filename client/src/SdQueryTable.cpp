/*
 * Keeps service-discovery queries in two maps, one keyed by record pointer and one by 32-bit
 * handle, both pointing to shared entries. Application calls look up the entry by pointer under
 * the mutex, then release the lock before calling the backend. Each entry's running flag is
 * switched by compare-and-swap, so concurrent execute, cancel and destroy calls agree on whether
 * the query is running. Events reach their entry by handle through forEvent, and shutdown empties
 * both maps when the client stops.
 */
#include "SdQueryTable.h"

#include "kiv.h"

#include <vector>

namespace kiv {

SdQueryTable::SdQueryTable(Backend& backend, Release release) : _backend(backend), _release(release) {}

SdQueryTable::~SdQueryTable() = default;

// The entry is allocated before the lock is taken. The counter starts at 1 and is incremented
// first, so the first handle is 2. At 0xFFFFFFFF the increment gives 0, which is replaced by 1,
// and the loop skips any handle still in the map.
uint32_t SdQueryTable::insert(kiv_sd_query_impl_t* record)
{
    auto entry = std::make_shared<Entry>(record, _release);
    std::lock_guard<std::mutex> lock(_mutex);
    // After a wrap-around the counter starts again at 1, passing over handles still in use.
    do {
        ++_counter;
        if (_counter == 0)
            _counter = 1;
    } while (_byHandle.count(_counter));
    record->handle = _counter;
    _byHandle.emplace(_counter, entry);
    _byRecord.emplace(record, entry);
    return _counter;
}

// The caller must hold _mutex. The pointer is used only as a key and is never dereferenced, so an
// unknown or destroyed pointer gives a null reference.
SdQueryTable::EntryRef SdQueryTable::find(const kiv_sd_query_impl_t* query)
{
    auto it = _byRecord.find(query);
    return it == _byRecord.end() ? EntryRef() : it->second;
}

int SdQueryTable::execute(const kiv_sd_query_impl_t* query)
{
    EntryRef entry;
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        entry = find(query);
        if (entry) {
            started = _backend.isStarted();
            if (started) {
                _backend.checkSubscription();
                // The shutdown callback is registered at most once until shutdown clears the flag;
                // after that, the next execute registers it again.
                if (!_callbackRegistered) {
                    _backend.registerShutdown(*this);
                    _callbackRegistered = true;
                }
            }
        }
    }
    if (!entry) {
        _backend.logError("kiv_sd_query_execute called with an invalid query handle");
        return KIV_ERR_INVALID_PARAMETER;
    }
    // Taken before the daemon call, so two threads cannot both start the query.
    if (!entry->switchRunning(0, 1)) {
        _backend.logError("kiv_sd_query_execute called a second time before kiv_sd_query_cancel or the query has completed");
        return KIV_ERR_INVALID_SEQUENCE;
    }
    if (!started) {
        entry->switchRunning(1, 0);
        _backend.logError("kiv_sd_query_execute called but KIV is not initialized");
        return KIV_ERR_NO_INIT;
    }
    // The EntryRef held here keeps the record alive even if another thread destroys the query
    // during the daemon call.
    const int rc = _backend.execute(*entry->record());
    // When the daemon refuses the query, the flag goes back to idle. On success it stays running
    // until a cancel, a destroy, an error event or shutdown.
    if (rc < 0)
        entry->switchRunning(1, 0);
    return rc;
}

int SdQueryTable::cancel(const kiv_sd_query_impl_t* query)
{
    EntryRef entry;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        entry = find(query);
    }
    if (!entry) {
        _backend.logError("kiv_sd_query_cancel called with an invalid query handle");
        return KIV_ERR_INVALID_PARAMETER;
    }
    if (!entry->isRunning()) {
        _backend.logError("kiv_sd_query_cancel called with a query not executed");
        return KIV_ERR_INVALID_SEQUENCE;
    }
    if (!_backend.isStarted()) {
        _backend.logError("kiv_sd_query_cancel called but KIV is not initialized");
        return KIV_ERR_NO_INIT;
    }
    const int rc = _backend.cancel(entry->handle());
    // The flag is cleared only when the daemon accepts the cancel; after a failed cancel the query
    // still counts as running.
    if (rc >= 0)
        entry->switchRunning(1, 0);
    return rc;
}

int SdQueryTable::destroy(const kiv_sd_query_impl_t* query)
{
    EntryRef entry;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        entry = find(query);
        if (entry) {
            // Removing the entry from both maps first means any later call with the same pointer
            // is refused. The record itself is released when the last EntryRef goes, here or in an
            // event handler still running.
            _byRecord.erase(query);
            _byHandle.erase(entry->handle());
        }
    }
    if (!entry) {
        _backend.logError("kiv_sd_query_destroy called with an invalid query handle");
        return KIV_ERR_INVALID_PARAMETER;
    }
    if (!entry->isRunning())
        return 0;
    // The entry has already left the table at this point, so KIV_ERR_NO_INIT is returned for a
    // query that is gone all the same.
    if (!_backend.isStarted()) {
        _backend.logError("kiv_sd_query_destroy called but KIV is not initialized");
        return KIV_ERR_NO_INIT;
    }
    const std::string handle = std::to_string(entry->handle());
    _backend.logInfo("Canceling pending query " + handle);
    if (_backend.cancel(entry->handle()) < 0)
        _backend.logError("Failed to cancel query " + handle);
    entry->switchRunning(1, 0);
    return 0;
}

SdQueryTable::EntryRef SdQueryTable::forEvent(uint64_t handle, int32_t error)
{
    EntryRef entry;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Only the low 32 bits of the event's handle are used for the lookup, matching the handles
        // that insert hands out.
        auto it = _byHandle.find(uint32_t(handle));
        if (it != _byHandle.end())
            entry = it->second;
    }
    if (!entry) {
        _backend.logError("Received a SD event about an unknown query: " + std::to_string(handle));
        return entry;
    }
    // A non-zero error ends the query, so the flag is cleared and the query may be executed again.
    if (error != 0)
        entry->switchRunning(1, 0);
    return entry;
}

void SdQueryTable::shutdown()
{
    std::vector<EntryRef> taken;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const auto& item : _byHandle)
            taken.push_back(item.second);
        _byHandle.clear();
        _byRecord.clear();
        // Resetting the flag makes the next execute register the shutdown callback with a new
        // client.
        _callbackRegistered = false;
    }
    for (const EntryRef& entry : taken)
        if (entry->isRunning()) {
            // Cancels run outside the lock, and their results are ignored; every running entry is
            // marked idle whatever the daemon answers.
            _backend.cancel(entry->handle());
            entry->switchRunning(1, 0);
        }
}

size_t SdQueryTable::size()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _byHandle.size();
}

} // namespace kiv
