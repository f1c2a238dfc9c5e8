/*
 * Reads and writes the fixed counter table through one bounds check: every accessor first tests
 * the index against 0 and EntryCount, so an out-of-range read returns 0 and an out-of-range write,
 * increment or decrement does nothing.
 */
#include "pathtrace/HopscanStatistics.h"

namespace kiv {

namespace {
bool inTable(int index)
{
    return index >= 0 && index < HopscanStatistics::EntryCount;
}
} // namespace

HopscanStatistics::HopscanStatistics()
    : _logger(LoggerRepository::getLogger("server.services.hopscan"))
{
}

uint64_t HopscanStatistics::read(int index) const
{
    return inTable(index) ? _entries[size_t(index)] : 0;
}

void HopscanStatistics::write(int index, uint64_t value)
{
    if (inTable(index))
        _entries[size_t(index)] = value;
}

void HopscanStatistics::increment(int index)
{
    if (inTable(index))
        ++_entries[size_t(index)];
}

void HopscanStatistics::decrement(int index)
{
    if (inTable(index))
        --_entries[size_t(index)];
}

} // namespace kiv
