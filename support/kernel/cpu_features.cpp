/*
 * Detects processor features once and publishes them in four global words: a class number plus
 * support flags, the processor's raw feature bits, the bits counted as supported by the system,
 * and the processor count. DetectProcessor fills them under a once flag, and each exported reader
 * calls it before reading, so the first reader to run does the detection on its own thread. That
 * thread also gets flush-to-zero when the guarded control write succeeds. HasAvx2, HasAvx512Vbmi
 * and HasSse2 read the processor separately and cache their answers, leaving the calling thread's
 * control register alone.
 */
#include "support/kernel/cpu_features.h"

#include <mutex>

#include "platform/cpu.h"
#include "platform/fault_guard.h"
#include "zuvst/support.h"

uint32_t g_dwCPUSupport = 0;
uint32_t g_dwCPUBits = 0;
uint32_t g_dwOSBits = 0;
uint32_t g_cProcessors = 0;

namespace zuvst::support {

namespace {
std::once_flag g_detectOnce;

// Flag values shared by the three words. The class number (0 to 6) sits below 0x10, so it never
// collides with a flag.
constexpr uint32_t kMmx = 0x10, kSse = 0x20, kSse2 = 0x40, kSse3 = 0x80, kSsse3 = 0x100, kSse41 = 0x200, kSse42 = 0x400,
                   kCmov = 0x1000, kFcomi = 0x2000, kRdtsc = 0x4000, kFlushToZero = 0x20000;

// Accepts every fault code, so a faulting control write makes Guarded return nonzero and the old
// control value is written back.
platform::FaultAction HandleAny(uint32_t) { return platform::kFaultHandle; }
} // namespace

void DetectProcessor()
{
    std::call_once(g_detectOnce, [] {
        const platform::CpuInfo cpu = platform::ReadCpuInfo();
        g_cProcessors = cpu.processors;
        // The class climbs one step per feature, and each step checks the previous value: 486
        // gives 1, 586 gives 2, CMOV with FPU gives 3, MMX gives 4, SSE gives 5, SSE2 gives 6. A
        // missing step stops the climb; for example, CMOV, FPU and SSE without MMX stays at 3.
        uint32_t cls = cpu.family486 ? 1 : cpu.family586 ? 2 : 0;
        uint32_t support = 0, bits = 0, os = 0;
        const uint32_t edx = cpu.leaf1Edx, ecx = cpu.leaf1Ecx;
        if (edx & (1u << 4)) support |= kRdtsc, bits |= kRdtsc;
        if (edx & (1u << 15)) {
            support |= kCmov, bits |= kCmov;
            if (edx & 1u) support |= kFcomi, bits |= kFcomi, cls = 3;
        }
        if (edx & (1u << 23)) {
            bits |= kMmx, os |= kMmx, support |= kMmx;
            if (cls == 3) cls = 4;
        }
        // SSE2 and SSE3 count toward the support and os words only when SSE is present.
        const bool sseUsable = edx & (1u << 25);
        if (sseUsable) {
            bits |= kSse, os |= kSse, support |= kSse;
            if (cls == 4) cls = 5;
            bits |= kFlushToZero;
            // Flush-to-zero and denormals-are-zero for this thread; a fault leaves the register alone.
            const uint32_t before = platform::ReadSseControl();
            // 0x8040 sets both the flush-to-zero and denormals-are-zero bits. Success is recorded
            // in support and handed to the thread-level setting.
            if (platform::Guarded(HandleAny, [] { platform::WriteSseControl(platform::ReadSseControl() | 0x8040); }) ==
                0) {
                support |= kFlushToZero;
                platform::SetThreadFlushToZeroBits(0x8040);
            } else {
                platform::WriteSseControl(before);
            }
        }
        if (edx & (1u << 26)) {
            bits |= kSse2;
            if (sseUsable) os |= kSse2, support |= kSse2;
            if (cls == 5) cls = 6;
        }
        if (ecx & 1u) bits |= kSse3;
        // The os word gets SSSE3 to SSE4.2 whenever SSE is present, whether or not the processor
        // has them. Only g_dwCPUBits says which ones it has.
        if (sseUsable) os |= kSse3 | kSsse3 | kSse41 | kSse42;
        if ((ecx & 1u) && sseUsable) support |= kSse3;
        if (ecx & (1u << 9)) bits |= kSsse3;
        if (ecx & (1u << 19)) bits |= kSse41;
        if (ecx & (1u << 20)) bits |= kSse42;
        g_dwCPUBits = bits;
        g_dwOSBits = os;
        // The class ORed with the flags. For example, class 6 with RDTSC, CMOV, FCOMI, MMX, SSE,
        // SSE2 and flush-to-zero gives 0x27076.
        g_dwCPUSupport = cls | support;
    });
}

bool HasAvx2()
{
    // Read on its own: choosing a kernel build must not switch on flush-to-zero for the calling thread,
    // which in a host's own process is the host's thread.
    static const bool avx2 = [] {
        const platform::CpuInfo cpu = platform::ReadCpuInfo();
        return cpu.avx2 && cpu.osSavesYmm;
    }();
    return avx2;
}

// True only when HasAvx2 is true as well.
bool HasAvx512Vbmi()
{
    static const bool vbmi = [] {
        const platform::CpuInfo cpu = platform::ReadCpuInfo();
        return HasAvx2() && cpu.avx512vbmi && cpu.osSavesZmm;
    }();
    return vbmi;
}

bool HasSse2()
{
    // Only leaf-1 EDX bit 26; there is no system check and no flush-to-zero setup here.
    static const bool sse2 = (platform::ReadCpuInfo().leaf1Edx & (1u << 26)) != 0;
    return sse2;
}

} // namespace zuvst::support

extern "C" {

// A mask of 0 returns the whole word. Otherwise only the masked bits come back: mask 0x40 gives
// 0x40 when SSE2 counts as supported, else 0.
uint32_t ZuGetCPUSupport(uint32_t mask)
{
    zuvst::support::DetectProcessor();
    return g_dwCPUSupport & (mask ? mask : 0xFFFFFFFFu);
}

uint32_t ZuGetOSSupport(uint32_t mask)
{
    zuvst::support::DetectProcessor();
    return g_dwOSBits & (mask ? mask : 0xFFFFFFFFu);
}

uint32_t ZuGetProcessorCount()
{
    zuvst::support::DetectProcessor();
    return g_cProcessors;
}
}
