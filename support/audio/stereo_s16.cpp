/*
 * Converts between interleaved 16-bit stereo and two float channels through the whole-block
 * routines for host sample type ZUSAMPLETYPE_PCM16.
 */
#include "support/audio/stereo_s16.h"

#include "support/audio/block.h"

namespace zuvst::audio {

void SplitS16ToFloat(float* left, float* right, const void* src, int32_t frames)
{
    // Looked up on the first call only, as a function-local static; later calls reuse the same
    // routine.
    static const HostToFloatProc split = HostToFloatBlock(ZUSAMPLETYPE_PCM16);
    float* const channels[2] = {left, right};
    split(channels, 2, src, 2, frames);
}

void JoinFloatToS16(void* dst, const float* left, const float* right, int32_t frames)
{
    static const FloatToHostProc join = FloatToHostBlock(ZUSAMPLETYPE_PCM16);
    const float* const channels[2] = {left, right};
    join(dst, 2, channels, 2, frames);
}

} // namespace zuvst::audio
