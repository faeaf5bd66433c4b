/*
 * Runs probes on a worker thread of its own. Submit takes a free slot, copies the caller's record
 * and text buffers into it and queues it as pending; WorkerLoop drains the pending queue, runs
 * each probe, sets the slot's done event and returns the slot to the free queue. Start builds the
 * shared state once and starts the thread, whose lambda holds a reference to that state. When a
 * timed wait fails, Close signals stop, StopThread escalates from the quit message to a forced
 * abort, and the next Submit starts again with fresh state.
 */
#include "zuvstwrap/probe_worker.h"

#include <cstring>
#include <new>

#include "platform/fault_guard.h"
#include "platform/library.h"

namespace zuvst {

CProbeWorker g_probeWorker;

bool RaiseAbort(uintptr_t threadToken) { return platform::RaiseAbort(threadToken); }

uint32_t CWorkerThread::WaitForThread(uint32_t extraCount, platform::WaitObject* const* extra, uint32_t timeLimit)
{
    platform::WaitObject* list[platform::kMaxWaitObjects];
    uint32_t count = 0;
    // Extras are capped at kMaxWaitObjects - 2, so the thread handle always fits after them.
    for (; count < extraCount && count < platform::kMaxWaitObjects - 2; ++count) list[count] = extra[count];
    if (hThread) list[count++] = hThread.get();
    if (count == 0) return 0;
    const uint64_t start = platform::MonotonicMillis();
    uint32_t remaining = timeLimit;
    for (;;) {
        const uint32_t r = platform::MsgWaitForObjects(list, count, remaining, platform::kQsSendMessage, 0);
        // An index equal to count means sent messages are waiting rather than an object being
        // signalled; they are delivered and the wait goes on.
        if (r == count) {
            platform::DeliverSentMessages();
        } else if (r == platform::kWaitIoCompletion) {
            // An I/O completion wake-up ends the wait as a timeout only once the time budget is
            // spent.
            if (remaining == 0) return platform::kWaitTimeout;
        } else {
            return r;
        }
        if (timeLimit != platform::kInfinite) {
            const uint64_t elapsed = platform::MonotonicMillis() - start;
            // The budget is recomputed from the start time: with a limit of 1000 and 1200 ms
            // elapsed, remaining becomes 0 and the next wait only polls. With kInfinite it never
            // changes.
            remaining = elapsed >= timeLimit ? 0 : timeLimit - uint32_t(elapsed);
        }
    }
}

void CWorkerThread::ThreadMain(CWorkerThread* worker)
{
    const WorkerProc proc = worker->pfnProc;
    void* const argument = worker->pvArg;
    // The thread's own apartment: a message queue, so that calls can be sent to it.
    platform::EnsureMessageQueue();
    struct Run {
        WorkerProc proc;
        void* argument;
        HRESULT result;
    } run {proc, argument, S_OK};
    // The snapshot is taken before any plug-in code runs, so an abort can restore the loader locks
    // to this state.
    const platform::LoaderLocks none = platform::CaptureLoaderLocks();
    const uint32_t code = platform::RunAbortable(
        [](void* p) {
            auto* r = static_cast<Run*>(p);
            r->result = r->proc(r->argument);
        },
        &run);
    if (code == platform::kCodeProbeAbort) {
        // Out of plug-in code by force: give back the loader's locks if the jump left a load behind.
        platform::RestoreLoaderLocks(none);
        run.result = ZU_E_CANCELLED;
    }
    platform::ForgetThreadMarks();
    platform::DestroyMessageQueue();
    platform::Thread::SetCurrentExitCode(uint32_t(run.result));
}

void CWorkerThread::StopThread()
{
    if (!hThread) return;
    // A zero-limit wait only polls; a timeout means the thread still runs. After the quit message
    // it gets one second, then a last poll under the lock before the abort.
    if (WaitForThread(0, nullptr, 0) == platform::kWaitTimeout) {
        platform::PostThreadMessage(idThread, platform::kMsgQuit, 0, 0);
        if (WaitForThread(0, nullptr, 1000) == platform::kWaitTimeout) {
            std::lock_guard<std::mutex> g(lock);
            if (WaitForThread(0, nullptr, 0) == platform::kWaitTimeout) {
                platform::MarkThreadAbandoned(hThread->Token());
                RaiseAbort(hThread->Token());
                // Keeping the handle lets later code see how the abandoned thread ended.
                m_lastGivenUp = hThread;
            }
        }
    }
    hThread.reset();
    idThread = 0;
}

CProbeWorker::~CProbeWorker()
{
    Close();
    StopThread();
}

ProbeWorkerState::~ProbeWorkerState()
{
    // A queue that has no event is skipped, so a state whose Start failed early is destroyed
    // without touching it.
    for (tZUQHEAD* q : {&qPending, &qFree}) {
        if (!q->event) continue;
        while (ZuQueueRemove(q, 0)) {}
        ZuQueueDelete(q);
    }
    for (PROBESLOT& slot : slots) delete slot.hDone;
    delete hStop;
}

HRESULT CProbeWorker::Start()
{
    if (!m_state) {
        std::shared_ptr<ProbeWorkerState> made(new (std::nothrow) ProbeWorkerState);
        if (!made) return ZU_E_WORKERSTART;
        m_state = made;
        ProbeWorkerState* const state = made.get();
        if (!ZuQueueInitialize(&state->qFree) || !ZuQueueInitialize(&state->qPending)) {
            Close();
            return ZU_E_WORKERSTART;
        }
        state->hStop = new (std::nothrow) platform::Event(false, false);
        if (!state->hStop) {
            Close();
            return ZU_E_WORKERSTART;
        }
        for (PROBESLOT& slot : state->slots) {
            slot.hDone = new (std::nothrow) platform::Event(false, false);
            if (!slot.hDone) {
                Close();
                return ZU_E_WORKERSTART;
            }
            ZuQueueInsert(&state->qFree, &slot.links);
        }
    }
    // The state already exists and its thread is running.
    if (hThread) return S_FALSE;
    pfnProc = &CProbeWorker::WorkerLoop;
    pvArg = m_state.get();
    fMultithreaded = false;
    // The thread holds the state to its end: one given up frees it on its way out.
    hThread = platform::Thread::Start([this, state = m_state] { ThreadMain(this); });
    if (!hThread) {
        Close();
        return ZU_E_WORKERSTART;
    }
    idThread = hThread->Id();
    return S_OK;
}

HRESULT CProbeWorker::WorkerLoop(void* argument)
{
    auto* state = static_cast<ProbeWorkerState*>(argument);
    // Clears a stop that may be left set, before the first wait.
    state->hStop->Reset();
    ZUHANDLE stop[] = {static_cast<platform::WaitObject*>(state->hStop)};
    // The removal waits on the pending queue and the stop event while serving sent messages; the
    // loop ends when it returns no element.
    while (tZUQELM* e = ZuQueueRemoveEx(&state->qPending, stop, 1, ZUQ_WAIT_SERVE_SENT, platform::kInfinite, nullptr)) {
        // links is the slot's first member, so the element's address is the slot's.
        auto* slot = reinterpret_cast<PROBESLOT*>(e);
        RunProbe(&slot->copy, &state->counted);
        slot->hDone->Set();
        ZuQueueInsert(&state->qFree, &slot->links);
    }
    return S_OK;
}

platform::Event* CProbeWorker::Submit(ZUVSTPROBE* probe, uint32_t timeLimit)
{
    if (!m_state || !hThread) {
        if (FAILED(Start())) return nullptr;
    }
    ProbeWorkerState* const state = m_state.get();
    // Blocks with no limit until one of the three slots is free.
    auto* slot = reinterpret_cast<PROBESLOT*>(ZuQueueRemove(&state->qFree, platform::kInfinite));
    if (!slot) return nullptr;
    // The worker runs on the slot's own copy; the caller's buffers are copied in and, when done, out.
    slot->pProbe = probe;
    slot->copy = *probe;
    const auto copyIn = [](WCHAR* own, const WCHAR* theirs) {
        if (theirs) std::memcpy(own, theirs, sizeof(WCHAR) * kProbeTextUnits);
    };
    copyIn(slot->name, probe->pszEffectName);
    copyIn(slot->vendor, probe->pszVendor);
    copyIn(slot->product, probe->pszProduct);
    if (probe->pInfo) slot->info = *probe->pInfo;
    // Only pointers the caller supplied are redirected to the slot's buffers; null stays null.
    slot->copy.pszEffectName = probe->pszEffectName ? slot->name : nullptr;
    slot->copy.pszVendor = probe->pszVendor ? slot->vendor : nullptr;
    slot->copy.pszProduct = probe->pszProduct ? slot->product : nullptr;
    slot->copy.pInfo = probe->pInfo ? &slot->info : nullptr;
    platform::Event* const done = slot->hDone;
    done->Reset();
    ZuQueueInsertHead(&state->qPending, &slot->links);
    // With a limit of 0 the call returns at once; results are not copied back to the caller.
    if (timeLimit == 0) return done;

    platform::WaitObject* extra[] = {done};
    const uint32_t r = WaitForThread(1, extra, timeLimit);
    // Index 0 is the done event; any other result, such as the thread's end or a timeout, means
    // the probe did not finish.
    if (r != 0) {
        // The limit passed, or the thread ended before it ran the probe: either way it was not done.
        Close();
        return nullptr;
    }
    probe->hrStatus = slot->copy.hrStatus;
    const auto copyOut = [](WCHAR* theirs, const WCHAR* own) {
        if (theirs) std::memcpy(theirs, own, sizeof(WCHAR) * kProbeTextUnits);
    };
    copyOut(probe->pszEffectName, slot->name);
    copyOut(probe->pszVendor, slot->vendor);
    copyOut(probe->pszProduct, slot->product);
    if (probe->pInfo) *probe->pInfo = slot->info;
    return done;
}

void CProbeWorker::Close()
{
    // Moving the state out first makes IsStarted false and lets a later Submit start afresh, while
    // an old thread keeps its own reference.
    const std::shared_ptr<ProbeWorkerState> state = std::move(m_state);
    if (!state) return;
    if (state->hStop) state->hStop->Set();
    StopThread();
    // A probe given up inside the plug-in no longer counts as a live effect: its thread may never come back.
    UncountProbe(&state->counted);
}

} // namespace zuvst
