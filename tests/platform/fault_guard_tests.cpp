/*
 * Exercises the fault guard: Guarded runs a callable under a filter that gives, for each fault
 * code, whether the guard handles it (Guarded then returns that code), handles it and resets the
 * FPU, or passes it on to an enclosing guard. A call that ends normally returns 0. The faults are
 * real, raised by noinline helpers kept out of the sanitizer. RunAbortable and RaiseAbort let
 * another thread jump a blocked call past every guard on its stack.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cfenv>
#include <cstdlib>
#include <thread>

#include "platform/fault_guard.h"
#include "zuvstwrap/exception_guard.h"

using namespace zuvst;
using namespace zuvst::platform;

// Kept out of the unnamed namespace: library_tests.cpp declares it and uses this definition.
std::string PluginFile(const char* name) { return std::string(ZT_PLUGIN_DIR) + "/" + name + ".so"; }

namespace {

// These fault on purpose; the undefined-behaviour sanitizer must let them.
#define ZT_FAULTS_ON_PURPOSE __attribute__((noinline, no_sanitize("undefined")))

ZT_FAULTS_ON_PURPOSE void NullWrite()
{
    // A volatile pointer keeps the compiler from proving the store is through null and dropping
    // it.
    volatile int* volatile p = nullptr;
    *p = 1;
}

ZT_FAULTS_ON_PURPOSE void DivideFloatByZeroWithTraps()
{
    // Unmasks divide-by-zero, so the division traps with SIGFPE instead of giving infinity.
    feenableexcept(FE_DIVBYZERO);
    volatile float zero = 0.0f;
    volatile float r = 1.0f / zero;
    (void)r;
}

ZT_FAULTS_ON_PURPOSE void DivideIntByZero()
{
    // Volatile operands keep the division at run time, so the CPU's divide fault happens.
    volatile int zero = 0, one = 1;
    volatile int r = one / zero;
    (void)r;
}

// Test filters: one takes every fault, the other leaves each one to the next guard out.
FaultAction HandleAll(uint32_t) { return kFaultHandle; }
FaultAction PassAll(uint32_t) { return kFaultPassOn; }

} // namespace

TEST(FaultGuard, NestedGuardsTakeTheInnermostFaultPath)
{
    int innerPath = 0, outerReturned = 0;
    // Three rounds show the guard chain is usable again after each inner fault.
    for (int round = 0; round < 3; ++round) {
        const uint32_t outer = Guarded(HandleAll, [&] {
            const uint32_t inner = Guarded(HandleAll, [] { NullWrite(); });
            innerPath += inner == kCodeAccessViolation;
            ++outerReturned;
        });
        EXPECT_EQ(outer, 0u);
    }
    EXPECT_EQ(innerPath, 3);
    EXPECT_EQ(outerReturned, 3);
}

TEST(FaultGuard, AGuardThatPassesOnLeavesTheFaultToTheOuterOne)
{
    bool afterInner = false;
    const uint32_t outer = Guarded(HandleAll, [&] {
        Guarded(PassAll, [] { NullWrite(); });
        afterInner = true;
    });
    // The fault passed on unwinds the outer callable too, so the line after the inner guard never
    // runs.
    EXPECT_EQ(outer, kCodeAccessViolation);
    EXPECT_FALSE(afterInner);
}

TEST(FaultGuard, FloatTrapResetsTheFpuAndKeepsFlushToZero)
{
    // 0x8040 is MXCSR's flush-to-zero bit (0x8000) with denormals-are-zero (0x0040).
    SetThreadFlushToZeroBits(0x8040);
    const uint32_t code = Guarded(PluginExceptionFilter, [] { DivideFloatByZeroWithTraps(); });
    EXPECT_EQ(code, kCodeFltDivideByZero);
    // The reset puts the masks back to the default 0x1F80 but keeps the thread's flush-to-zero
    // bits.
    EXPECT_EQ(ReadSseControl() & 0xFFBF, 0x1F80u | 0x8000u);
    EXPECT_EQ(ReadSseControl() & 0x8040, 0x8040u);
    EXPECT_EQ(ReadX87Control(), 0x037F);
    SetThreadFlushToZeroBits(0);
    FpuReset();
    // With the thread's flush bits cleared, a reset gives the plain default.
    EXPECT_EQ(ReadSseControl(), 0x1F80u);
}

TEST(FaultGuard, IntegerDivisionIsHandledWithoutReset)
{
    // A control state of the caller's that a reset would undo.
    const uint32_t before = ReadSseControl();
    const uint32_t custom = (before & ~0x6000u) | 0x6000u; // round toward zero
    __asm__ volatile("ldmxcsr %0" : : "m"(custom));
    // The filter answers kFaultHandle for this code (no reset), so the rounding bits must survive.
    const uint32_t code = Guarded(PluginExceptionFilter, [] { DivideIntByZero(); });
    EXPECT_EQ(code, kCodeIntDivideByZero);
    EXPECT_EQ(ReadSseControl() & 0x6000, 0x6000u);
    __asm__ volatile("ldmxcsr %0" : : "m"(before));
}

struct AbortRun {
    // Set by the worker so the main thread can aim RaiseAbort at it.
    std::atomic<ThreadToken> token {0};
    std::atomic<bool> inside {false}, guardPath {false}, returned {false};
};

TEST(FaultGuard, AbortFrameJumpsPastEveryGuard)
{
    AbortRun run;
    uint32_t result = 1;
    std::thread t([&] {
        result = RunAbortable(
            [](void* p) {
                auto& r = *static_cast<AbortRun*>(p);
                r.token.store(CurrentThreadToken());
                const uint32_t code = Guarded(PluginExceptionFilter, [&] {
                    r.inside.store(true);
                    // pause() only returns on a signal; the loop keeps the thread inside the guard
                    // until the abort.
                    for (;;) pause();
                });
                r.guardPath.store(code != 0);
                r.returned.store(true);
            },
            &run);
        // The thread's guard chain is clean again after the jump.
        EXPECT_EQ(Guarded(HandleAll, [] { NullWrite(); }), kCodeAccessViolation);
    });
    while (!run.inside.load()) std::this_thread::yield();
    ASSERT_TRUE(RaiseAbort(run.token.load()));
    t.join();
    // The filter passes kCodeProbeAbort on, so no guard takes it and the inner code after the
    // guard never runs.
    EXPECT_EQ(result, kCodeProbeAbort);
    EXPECT_FALSE(run.guardPath.load());
    EXPECT_FALSE(run.returned.load());
}

TEST(FaultGuard, FilterDecisions)
{
    struct Row {
        uint32_t code;
        FaultAction action;
    } rows[] = {
        {kCodeAccessViolation, kFaultHandleResetFpu},
        {kCodeFltDenormal, kFaultHandleResetFpu},
        {kCodeFltUnderflow, kFaultHandleResetFpu},
        {0xC00002B4, kFaultHandleResetFpu},
        {0xC00002B5, kFaultHandleResetFpu},
        {kCodeIntDivideByZero, kFaultHandle},
        {kCodeIllegalInstruction, kFaultHandle},
        {kCodeCppException, kFaultHandle},
        {kCodeAbort, kFaultHandle},
        {kCodeProbeAbort, kFaultPassOn},
    };
    for (const Row& r : rows) EXPECT_EQ(PluginExceptionFilter(r.code), r.action) << std::hex << r.code;
}

namespace {
// Exit code 42 shows that a SIGSEGV outside any guard is handed to the handler that was installed
// first.
void PreviousHandler(int) { _exit(42); }
} // namespace

TEST(FaultGuardDeathTest, FaultOutsideAnyGuardReachesThePreviousHandler)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A fresh process image: our handlers are installed after this one.
            struct sigaction sa {};
            sa.sa_handler = PreviousHandler;
            sigaction(SIGSEGV, &sa, nullptr);
            InstallFaultHandlers();
            NullWrite();
        },
        ::testing::ExitedWithCode(42), "");
}
