/*
 * Adds the RSVP protocol descriptor to the room registry's protocol list.
 */
#include "rsvp/RsvpRoom.h"

#include "rsvp/RsvpGlue.h"

#include "core/ProtocolRegistry.h"
#include "core/RoomRegistry.h"

namespace kiv {

void registerRsvpRoom(RoomRegistry& rooms)
{
    rooms.protocols.add(&rsvpProtocolDescriptor);
}

} // namespace kiv
