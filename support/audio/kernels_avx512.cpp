// The build of the conversion kernels for processors with AVX-512 VBMI: the AVX2 kernels, with packed
// 24-bit samples, one contiguous channel of 32-bit words and two float channels into 16-bit samples
// converted in 512-bit vectors.
#define ZU_KERNEL_NS avx512vbmi
#define ZU_KERNEL_NAME "avx512vbmi"
#define ZU_KERNEL_SIMD 2
#define ZU_KERNEL_VBMI 1
#define ZU_KERNEL_TABLE Avx512VbmiKernels
#include "support/audio/kernel_impl.h"

namespace zuvst::audio {
const KernelTable& Avx512VbmiKernels() { return avx512vbmi::Avx512VbmiKernels(); }
} // namespace zuvst::audio
