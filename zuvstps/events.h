// The rules an event list keeps, checked where one arrives: by the effect before a block (in process and in a
// server alike) and by the marshalling kinds that carry lists (kinds.h), so that a list read from another
// process is used only within its own bytes.
#ifndef ZUVST_ZUVSTPS_EVENTS_H
#define ZUVST_ZUVSTPS_EVENTS_H

#include "zuvst/types.h"

namespace zuvst::ps {

// Counts within the limits, arrays given where counts say they are.
inline bool EventCountsAllowed(int32_t count, uint32_t sysexBytes, const void* events, const void* sysex)
{
    return count >= 0 && count <= ZUVST_MAX_BLOCK_EVENTS && sysexBytes <= uint32_t(ZUVST_MAX_SYSEX_BYTES) &&
           (count == 0 || events) && (sysexBytes == 0 || sysex);
}

// One event: a kind this system carries, a MIDI message of at most 4 bytes, SysEx bytes within the list's;
// with frames >= 0, a frame inside the block.
inline bool EventAllowed(const ZUVSTEVENT& e, uint32_t sysexBytes, int32_t frames)
{
    if (frames >= 0 && (e.frameOffset < 0 || e.frameOffset >= frames)) return false;
    if (e.type == ZUVSTEVENT_MIDI) return e.size <= 4;
    return e.type == ZUVSTEVENT_SYSEX && e.size > 0 && e.dataOffset <= sysexBytes &&
           e.size <= sysexBytes - e.dataOffset;
}

// The whole list; frames < 0 when it goes with no block.
inline bool EventListAllowed(const ZUVSTEVENTLIST& list, int32_t frames)
{
    if (!EventCountsAllowed(list.count, list.sysexBytes, list.events, list.sysex)) return false;
    for (int32_t i = 0; i < list.count; ++i)
        if (!EventAllowed(list.events[i], list.sysexBytes, frames)) return false;
    return true;
}

} // namespace zuvst::ps

#endif
