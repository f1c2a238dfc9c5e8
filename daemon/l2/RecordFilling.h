#pragma once

#include "l2/LocationFormat.h"

#include "kiv_records.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kiv {

// A zero-filled block of count elements for a record, freed with it; null when memory runs out.
// malloc and a fill rather than calloc: glibc's calloc never takes a block from the thread's
// cache, and a burst of neighbours allocates and frees blocks of the same sizes over and over.
template <class T>
T* zeroedElements(size_t count)
{
    void* block = std::malloc(count * sizeof(T));
    if (block) {
        // Keeps the compiler from folding the pair back into calloc.
        asm volatile("" : : "r"(block) : "memory");
        std::memset(block, 0, count * sizeof(T));
    }
    return static_cast<T*>(block);
}

// Towards the services an interface is the hash of its name; towards clients its index.
uint64_t netifOf(const QString& interfaceName);
uint64_t netifIdOf(const QString& interfaceName);

// The text's UTF-8 as a C string owned by the record: null for an empty text unless keepEmpty;
// false when memory runs out.
bool copyUtf8(unsigned char*& target, const QString& text, bool keepEmpty = false);
// 6 bytes: family 1; 8 bytes: family 2; any other size is refused with a log line.
bool fillPhysicalAddress(kiv_physaddr_t& record, const QByteArray& address);
// The functions below return false, with a log line, when memory runs out: the caller drops
// the report (what was allocated stays in the record for its free pass).
bool initPsbNeighbor(kiv_psb_nghbr_t& record, const QString& interfaceName, const QString& deviceId,
                     const QString& portId);
bool initPsbLocation(kiv_psb_loc_t& record, const QString& interfaceName, const QString& deviceId,
                     const QString& portId, uint64_t protocolId);
// Elements of CA type 40 and above are left out.
bool fillCivicRecord(kiv_loc_civic_t& record, const Civic& civic);
bool fillCivicElement(kiv_loc_catype_t& record, const CivicElement& element);

} // namespace kiv
