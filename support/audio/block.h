// Whole-block conversions between one interleaved host buffer and the plug-in's float channel buffers:
// the samples of the per-channel kernels, with a fused pass for two channels.
#ifndef ZUVST_SUPPORT_BLOCK_H
#define ZUVST_SUPPORT_BLOCK_H

#include <cstdint>

#include "zuvst/types.h"

namespace zuvst::audio {

// Host channel c (of hostChannels) into dst[c], for c < channels; channels <= hostChannels.
using HostToFloatProc = void (*)(float* const* dst, int32_t channels, const void* src, int32_t hostChannels,
                                 int32_t frames);
// src[c] into host channel c (of hostChannels), for c < channels; channels <= hostChannels, and the other
// host channels are left as they are.
using FloatToHostProc = void (*)(void* dst, int32_t hostChannels, const float* const* src, int32_t channels,
                                 int32_t frames);

// Null for a type without float kernels. Chosen from the same build as the kernels.
HostToFloatProc HostToFloatBlock(ZUSAMPLETYPE type);
FloatToHostProc FloatToHostBlock(ZUSAMPLETYPE type);

} // namespace zuvst::audio

#endif
