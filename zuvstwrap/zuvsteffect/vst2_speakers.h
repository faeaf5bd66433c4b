// VST 2's speaker arrangements and the effect's, both ways: the effect reads a plug-in's and writes the host's
// for it; the stand-in, a plug-in to its host, does the same the other way round.
#ifndef ZUVST_ZUVSTWRAP_ZUVSTEFFECT_VST2_SPEAKERS_H
#define ZUVST_ZUVSTWRAP_ZUVSTEFFECT_VST2_SPEAKERS_H

#include <zuvst/types.h>

#include <cstring>

#include "zuvstwrap/zuvsteffect/vst2_abi.h"

namespace zuvst::vst2 {

// A VST 2 arrangement of up to ZUVST_MAX_SPEAKERS, laid out as a plug-in reads one.
struct SpeakerRecord {
    VstSpeakerArrangement head;
    VstSpeakerProperties more[ZUVST_MAX_SPEAKERS - 8];
};

inline bool SpeakersAllowed(const ZUVSTSPEAKERS* s)
{
    return !s || (s->numChannels >= 0 && s->numChannels <= ZUVST_MAX_SPEAKERS);
}

inline void ToVst(const ZUVSTSPEAKERS& from, SpeakerRecord* to)
{
    std::memset(static_cast<void*>(to), 0, sizeof(*to));
    to->head.type = from.type;
    to->head.numChannels = from.numChannels;
    // The speakers run on past the eight the record declares (VST 2's arrangement is a variable-length record;
    // `more` holds the rest), so they are reached through a pointer rather than the declared array.
    VstSpeakerProperties* const speakers = to->head.speakers;
    for (int32_t i = 0; i < from.numChannels; ++i) speakers[i].type = from.speakers[i];
}

// Reads an arrangement in VST 2's form (the other side's memory, under the caller's guard where that is a
// plug-in); false when it has more speakers than the effect's record holds.
inline bool FromVst(const VstSpeakerArrangement* from, ZUVSTSPEAKERS* to)
{
    if (!to) return true;
    std::memset(to, 0, sizeof(*to));
    if (!from) return true;
    if (from->numChannels < 0 || from->numChannels > ZUVST_MAX_SPEAKERS) return false;
    to->type = from->type;
    to->numChannels = from->numChannels;
    const VstSpeakerProperties* const speakers = from->speakers; // as many as numChannels, past the declared eight
    for (int32_t i = 0; i < from->numChannels; ++i) to->speakers[i] = speakers[i].type;
    return true;
}

} // namespace zuvst::vst2

#endif
