// The exported conversion routines: the kernel selector, sizes, stereo split and join, and silence.
#include <cstring>

#include "support/audio/kernel_table.h"
#include "support/kernel/cpu_features.h"

namespace zuvst::audio {

// Scans the table in order and returns the first entry matching both types, or null when the pair
// has no kernel.
ZUCOPYCHANNELSPROC FindKernel(const KernelTable& table, int dst, int src)
{
    for (int i = 0; i < table.count; ++i)
        if (table.entries[i].dst == dst && table.entries[i].src == src) return table.entries[i].kernel;
    return nullptr;
}

// Linear scan by host type; null means the type has no whole-block routines.
const BlockEntry* FindBlock(const KernelTable& table, int type)
{
    for (int i = 0; i < table.blockCount; ++i)
        if (table.blocks[i].type == type) return &table.blocks[i];
    return nullptr;
}

HostToFloatProc HostToFloatBlock(ZUSAMPLETYPE type)
{
    const BlockEntry* e = FindBlock(ActiveKernels(), type);
    return e ? e->toFloat : nullptr;
}

FloatToHostProc FloatToHostBlock(ZUSAMPLETYPE type)
{
    const BlockEntry* e = FindBlock(ActiveKernels(), type);
    return e ? e->fromFloat : nullptr;
}

// Picks the table once, on first use, as the widest instruction set the CPU reports, from AVX-512
// VBMI down to the plain build; the function-local static makes every later call return that same
// table.
const KernelTable& ActiveKernels()
{
    static const KernelTable& table = support::HasAvx512Vbmi() ? Avx512VbmiKernels()
                                      : support::HasAvx2()     ? Avx2Kernels()
                                      : support::HasSse2()     ? Sse2Kernels()
                                                               : PlainKernels();
    return table;
}

namespace {

// Container size of the types the stereo split and join take; 0 for the others.
int StereoContainer(ZUSAMPLETYPE type)
{
    switch (type) {
    case ZUSAMPLETYPE_PCM8: return 1;
    case ZUSAMPLETYPE_PCM16: return 2;
    case ZUSAMPLETYPE_PCM32:
    case ZUSAMPLETYPE_FLOAT32:
    case ZUSAMPLETYPE_PCM24_UNPACKED: return 4;
    case ZUSAMPLETYPE_FLOAT64: return 8;
    default: return 0;
    }
}

} // namespace

} // namespace zuvst::audio

using namespace zuvst::audio;

extern "C" {

// The destination type comes first, so a null result means that one direction of conversion is
// missing, even when the reverse pair exists.
ZUCOPYCHANNELSPROC ZuAudio_GetCopyChannelsFunction2(ZUSAMPLETYPE dstType, ZUSAMPLETYPE srcType)
{
    return FindKernel(ActiveKernels(), dstType, srcType);
}

uint32_t ZuAudio_BytesFromSampleType(ZUSAMPLETYPE type)
{
    switch (type) {
    case ZUSAMPLETYPE_PCM8:
    case ZUSAMPLETYPE_PCM8_SIGNED: return 1;
    case ZUSAMPLETYPE_PCM16:
    case ZUSAMPLETYPE_PCM16_BE: return 2;
    case ZUSAMPLETYPE_PCM24:
    case ZUSAMPLETYPE_PCM24_BE: return 3;
    case ZUSAMPLETYPE_PCM32:
    case ZUSAMPLETYPE_PCM32_BE:
    case ZUSAMPLETYPE_FLOAT32:
    case ZUSAMPLETYPE_PCM24_UNPACKED: return 4;
    case ZUSAMPLETYPE_FLOAT64: return 8;
    default: return 0; // 128 and 129 too, although their words are 4 bytes
    }
}

// Types without a stereo container give E_NOTIMPL even for zero frames. The container size (1, 2,
// 4 or 8) indexes the table's split routines directly, so two types of the same width share one
// byte mover.
HRESULT ZuAudio_DeInterleaveStereo(void* left, void* right, const void* src, ZUSAMPLETYPE type, int32_t frames)
{
    const int size = StereoContainer(type);
    if (!size) return E_NOTIMPL;
    if (frames > 0) ActiveKernels().split[size](left, right, src, frames);
    return S_OK;
}

HRESULT ZuAudio_InterleaveStereo(void* dst, const void* left, const void* right, ZUSAMPLETYPE type, int32_t frames)
{
    const int size = StereoContainer(type);
    if (!size) return E_NOTIMPL;
    // As in the split, frames of zero or below do nothing yet still return S_OK.
    if (frames > 0) ActiveKernels().join[size](dst, left, right, frames);
    return S_OK;
}

HRESULT ZuAudio_MuteChannel(void* buffer, ZUSAMPLETYPE type, int32_t channels, int32_t channel, int32_t frames)
{
    const uint32_t size = ZuAudio_BytesFromSampleType(type);
    // An unsized type fails before the frame count is checked.
    if (!size) return E_FAIL;
    if (frames <= 0) return S_OK;
    // Silence is all-zero bytes for every type but unsigned 8-bit, whose silence is 0x80.
    const uint8_t fill = type == ZUSAMPLETYPE_PCM8 ? 0x80 : 0x00;
    // The channel's first sample lies channel samples into the first frame, and each frame is
    // channels samples wide. For example, PCM16 with 2 channels and channel 1 starts at byte 2 and
    // steps 4 bytes.
    auto* p = static_cast<uint8_t*>(buffer) + size_t(channel) * size;
    const size_t step = size_t(channels) * size;
    for (int32_t f = 0; f < frames; ++f, p += step) std::memset(p, fill, size);
    return S_OK;
}
}
