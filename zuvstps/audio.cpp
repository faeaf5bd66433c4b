#include "zuvstps/audio.h"

#include <cstdlib>
#include <thread>

#include "platform/cpu.h"
#include "platform/fault_guard.h"
#include "platform/sync.h"
#include "platform/thread_owned.h"
#include "zuvstps/apartment.h"
#include "zuvstps/call_limit.h"
#include "zuvst/realtime.h"

namespace zuvst::ps {

namespace {

constexpr uint64_t kMicro = 1000, kMilli = 1000000;
// The least room for samples a block starts with; it grows in powers of two up to both directions' limit.
constexpr size_t kMinBulk = 64 * 1024;
constexpr size_t kMaxBulk = 2 * BulkBytes(kMaxBufferBytes);
// How long a sleeping side waits at a time before it looks whether its peer or its session is still there.
constexpr uint64_t kHostSliceNs = 50 * kMilli;
constexpr uint64_t kServerSliceNs = 250 * kMilli;
// Wakes of the host for one block that find no answer before their time (a stray wake of the block before,
// a signal) before it stops sleeping on the word, and the first step it sleeps then.
constexpr int kMaxIdleWakes = 8;
constexpr uint64_t kMinIdleStepNs = 1 * kMilli;
// Spinning is bounded: this long at most while the other side works, less under a real-time policy (a
// spinner there keeps everyone of lower priority off its processor) and when processors are crowded.
constexpr uint64_t kSpinCapNs = 80 * kMicro;
constexpr uint64_t kRealTimeSpinCapNs = 20 * kMicro;
// A gap between blocks shorter than this is back to back: the server keeps spinning for the next one.
constexpr uint64_t kShortGapNs = 100 * kMicro;
// Waking before a block that is due: at most this early, and at most a 1/100 of the period.
constexpr uint64_t kMaxWindowNs = 50 * kMicro;
constexpr uint64_t kMinWindowNs = 5 * kMicro;

AudioLaneHead* Head(const platform::SharedMemory& m) { return static_cast<AudioLaneHead*>(m.base); }
uint8_t* MessageArea(const platform::SharedMemory& m) { return static_cast<uint8_t*>(m.base) + kLaneMessageAt; }

uint64_t Decay(uint64_t held, uint64_t seen) { return std::max(seen, held - held / 8); }

uint32_t PackSchedule(platform::Schedule s) { return uint32_t(s.policy) << 8 | s.priority; }

// Spins until *word differs from value or the time is up; the clock is read every few rounds only.
bool SpinWhile(const std::atomic<uint32_t>& word, uint32_t value, uint64_t untilNs)
{
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            if (word.load(std::memory_order_acquire) != value) return true;
            platform::CpuRelax();
        }
        if (platform::MonotonicNanos() >= untilNs) return word.load(std::memory_order_acquire) != value;
    }
}

// The calling thread's lanes, one per session it sends audio to; room for a few made at once, so that a lane
// handed to the thread is kept without an allocation.
struct ThreadLanes {
    ThreadLanes() { lanes.reserve(16); }
    std::vector<std::unique_ptr<AudioLane>> lanes;
};

} // namespace

// ---- host side ----

AudioLane::~AudioLane() { Close(); }

void Session::OfferLane(AudioLane* lane)
{
    delete m_spentLane.exchange(nullptr, std::memory_order_acq_rel);
    delete m_spareLane.exchange(lane, std::memory_order_acq_rel);
}

AudioLane* Session::TakeLane(size_t bulkBytes)
{
    AudioLane* lane = m_spareLane.exchange(nullptr, std::memory_order_acq_rel);
    if (!lane || lane->Room() >= bulkBytes) return lane;
    // Too small for this block: it stays on offer, unless another was offered meanwhile.
    AudioLane* none = nullptr;
    if (!m_spareLane.compare_exchange_strong(none, lane, std::memory_order_acq_rel))
        GiveBackLane(std::unique_ptr<AudioLane>(lane));
    return nullptr;
}

void Session::GiveBackLane(std::unique_ptr<AudioLane> lane)
{
    AudioLane* none = nullptr;
    // When the slot is taken (two given back between offers) this one goes here after all.
    if (lane && m_spentLane.compare_exchange_strong(none, lane.get(), std::memory_order_acq_rel)) (void)lane.release();
}

void AudioLane::Close()
{
    if (!m_memory.base) return;
    AudioLaneHead* head = Head(m_memory);
    head->hostClosed.store(1, std::memory_order_seq_cst);
    head->request.fetch_add(1, std::memory_order_seq_cst);
    platform::FutexWake(&head->request);
    platform::ReleaseSharedMemory(&m_memory);
}

bool AudioLane::Serves(const Session* session) const { return m_session.lock().get() == session; }

AudioBulk AudioLane::Bulk() const
{
    AudioBulk bulk;
    bulk.base = static_cast<uint8_t*>(m_memory.base) + kLaneBulkAt;
    bulk.size = m_memory.size - kLaneBulkAt;
    return bulk;
}

bool AudioLane::Busy()
{
    if (!m_abandoned) return false;
    if (Head(m_memory)->reply.load(std::memory_order_acquire) != m_abandoned) return true;
    m_abandoned = 0;
    return false;
}

size_t AudioLane::Room() const { return m_memory.base ? m_memory.size - kLaneBulkAt : 0; }

HRESULT AudioLane::Ensure(Session& session, size_t bulkBytes)
{
    // The server may still read and write the block of a block left to it: nothing of it is touched.
    if (Busy()) return session.Dead() ? RPC_E_DISCONNECTED : E_PENDING;
    if (Room() >= bulkBytes) return S_OK;
    // A thread with a block deadline is a real-time one: it attaches nothing over its socket. Its blocks
    // go through lanes made ready for it by another thread (PrepareAudio), or not at all.
    if (ThreadBlockDeadline()) return E_OUTOFMEMORY;
    return Attach(session, bulkBytes, false);
}

HRESULT AudioLane::Attach(Session& session, size_t bulkBytes, bool handed)
{
    if (bulkBytes > kMaxBulk) return E_OUTOFMEMORY;
    size_t bulk = kMinBulk;
    while (bulk < bulkBytes) bulk *= 2;
    platform::SharedMemory fresh;
    if (!platform::CreateSharedMemory(kLaneBulkAt + bulk, &fresh)) return E_OUTOFMEMORY;
    AudioLaneHead* head = Head(fresh);
    m_schedule = platform::CurrentThreadSchedule();
    head->hostSchedule.store(PackSchedule(m_schedule));
    head->hostProcessor.store(platform::CurrentProcessor());
    head->serverProcessor.store(-1);
    // Sent on this thread's own connection: the server ties the lane to it, or, for a lane handed to another
    // thread, to the session (the lane then ends when its host closes it).
    std::vector<uint8_t> attach;
    StartMessage(&attach, MessageKind::AttachAudio, 0, 0, 0, 0, handed ? 1 : 0);
    Incoming reply;
    HRESULT hr = session.Call(attach, &reply, fresh.fd);
    if (SUCCEEDED(hr)) hr = reply.header.status;
    if (FAILED(hr)) {
        platform::ReleaseSharedMemory(&fresh);
        return hr;
    }
    Close(); // the server has already let go of the block this one replaces
    m_memory = fresh;
    m_sequence = 0;
    // A handed lane looks at its new thread's policy on its first block.
    m_scheduleCheckNs = handed ? 0 : platform::MonotonicNanos() + 100 * kMilli;
    return S_OK;
}

HRESULT AudioLane::Exchange(Session& session, std::vector<uint8_t>& message, Incoming* reply)
{
    if (message.size() > kLaneMessageBytes) return E_OUTOFMEMORY;
    AudioLaneHead* head = Head(m_memory);
    uint8_t* area = MessageArea(m_memory);
    const uint32_t number = ++m_sequence;
    auto* h = reinterpret_cast<MessageHeader*>(message.data());
    h->length = uint32_t(message.size());
    h->callId = number;
    std::memcpy(area, message.data(), message.size());

    const uint64_t start = platform::MonotonicNanos();
    if (start >= m_scheduleCheckNs) {
        // The server's thread follows this thread's policy; looked at ten times a second, as it costs a call.
        m_schedule = platform::CurrentThreadSchedule();
        head->hostSchedule.store(PackSchedule(m_schedule), std::memory_order_relaxed);
        m_scheduleCheckNs = start + 100 * kMilli;
    }
    const int processor = platform::CurrentProcessor();
    head->hostProcessor.store(processor, std::memory_order_relaxed);
    head->ringNs.store(start, std::memory_order_relaxed);
    head->request.store(number, std::memory_order_seq_cst);
    // The server sleeps only after it has said so: ring the futex then alone.
    const bool serverAsleep = head->serverSleeping.load(std::memory_order_seq_cst) != 0;
    if (serverAsleep) platform::FutexWake(&head->request);

    // Spin for about what the server takes plus what the round trip adds, within the cap, and at least as long
    // as sleeping for the reply would cost (a block a little late then costs at most twice what it had to; a
    // wake here takes tens of microseconds). Not at all when both threads share a processor, or when the
    // server's own time for a block is past what spinning may last: only that decides, as the round trip's
    // share is learned from blocks this thread did not sleep for and must not talk it out of spinning.
    uint64_t budget = 0;
    if (platform::ProcessorCount() > 1 && head->serverProcessor.load(std::memory_order_relaxed) != processor) {
        uint64_t cap = m_schedule.RealTime() ? kRealTimeSpinCapNs : kSpinCapNs;
        if (head->crowded.load(std::memory_order_relaxed)) cap /= 4;
        const uint64_t work = m_learning.serviceNs + m_learning.serviceNs / 4 + 3 * kMicro;
        const uint64_t extra = serverAsleep ? m_learning.asleepExtraNs : m_learning.awakeExtraNs;
        if (work <= cap) budget = std::min(cap, std::max(work + extra, m_learning.sleepCostNs));
    }
    bool slept = false;
    if (!SpinWhile(head->reply, number - 1, start + budget) || head->reply.load(std::memory_order_acquire) != number) {
        const uint32_t limit = ThreadCallTimeLimit();
        uint64_t deadline = limit == kNoCallTimeLimit ? 0 : start + uint64_t(limit) * kMilli;
        const uint32_t blockLimit = ThreadBlockDeadline();
        const uint64_t blockDeadline = blockLimit ? start + uint64_t(blockLimit) * kMicro : 0;
        if (blockDeadline && (!deadline || blockDeadline < deadline)) deadline = blockDeadline;
        // The spin above is all the block gets. From here each look costs a wake, and the server answers by
        // moving the word from number - 1 to number once and ringing once: a wake that finds the word
        // unchanged before its time is a doorbell rung for nothing, and past a few of those this thread sleeps
        // in growing steps, not on the word (a server ringing without end no longer keeps it awake).
        int idleWakes = 0;
        uint64_t step = kMinIdleStepNs;
        for (;;) {
            const uint32_t seen = head->reply.load(std::memory_order_acquire);
            if (seen == number) break;
            if (seen != number - 1) {
                session.GiveUp(); // a reply to no request of ours: the server no longer keeps the rules
                return RPC_E_DISCONNECTED;
            }
            if (session.Dead()) return RPC_E_DISCONNECTED;
            if (slept && session.PeerEnded()) {
                session.Terminate(); // whatever a child of the server may still do with the block
                return RPC_E_DISCONNECTED;
            }
            const uint64_t now = platform::MonotonicNanos();
            if (deadline && now >= deadline && deadline == blockDeadline) {
                // Left to the server, which answers it in its own time; the caller goes on without it.
                m_abandoned = number;
                return E_PENDING;
            }
            if (deadline && now >= deadline) {
                // The session is given up: its server is stuck inside a block past the caller's limit.
                session.GiveUp();
                return RPC_E_TIMEOUT;
            }
            uint64_t until = deadline ? std::min(deadline, now + kHostSliceNs) : now + kHostSliceNs;
            slept = true;
            if (idleWakes >= kMaxIdleWakes) {
                until = std::min(until, now + step);
                step = std::min(2 * step, kHostSliceNs);
                std::atomic<uint32_t> alone {0}; // a word nobody rings: a plain sleep until then
                platform::FutexWaitUntil(&alone, 0, until);
                continue;
            }
            head->hostSleeping.store(1, std::memory_order_seq_cst);
            if (head->reply.load(std::memory_order_seq_cst) == seen)
                platform::FutexWaitUntil(&head->reply, seen, until);
            head->hostSleeping.store(0, std::memory_order_relaxed);
            if (head->reply.load(std::memory_order_acquire) == seen && platform::MonotonicNanos() < until) ++idleWakes;
        }
    }
    const uint64_t rtt = platform::MonotonicNanos() - start;

    // The reply is the server's word: its header is copied once and checked before anything else is used.
    MessageHeader rh;
    std::memcpy(&rh, area, sizeof(rh));
    if (rh.kind != uint16_t(MessageKind::Reply) || rh.callId != number || rh.length < sizeof(rh) ||
        rh.length > kLaneMessageBytes) {
        session.GiveUp(); // a server that answers out of turn no longer keeps the rules
        return RPC_E_DISCONNECTED;
    }
    reply->header = rh;
    reply->body.assign(area + sizeof(rh), area + rh.length);

    // What this block teaches: the server's own time (a hint, bounded) and, when this thread did not sleep,
    // what the round trip added to it.
    const uint64_t service = std::min<uint64_t>(head->serviceNs.load(std::memory_order_relaxed), rtt);
    m_learning.serviceNs = Decay(m_learning.serviceNs, service);
    if (!slept) {
        uint64_t& extra = serverAsleep ? m_learning.asleepExtraNs : m_learning.awakeExtraNs;
        extra = Decay(extra, std::min(rtt - service, kSpinCapNs));
    } else {
        // The server's reply time is a hint: believed only between the ring and now.
        const uint64_t replied = head->repliedNs.load(std::memory_order_relaxed);
        if (replied >= start && replied <= start + rtt)
            m_learning.sleepCostNs = Decay(m_learning.sleepCostNs, std::min(start + rtt - replied, kSpinCapNs));
    }
    return S_OK;
}

HRESULT ProxyCore::PrepareAudio(size_t bulkBytes)
{
    std::unique_ptr<AudioLane> lane(new (std::nothrow) AudioLane(m_session));
    if (!lane) return E_OUTOFMEMORY;
    const HRESULT hr = lane->Attach(*m_session, bulkBytes, true);
    if (SUCCEEDED(hr)) m_session->OfferLane(lane.release());
    return hr;
}

HRESULT ProxyCore::BeginAudio(size_t bulkBytes, AudioCall* call)
{
    // The audio of one effect is one stream: a block from a second thread while one is under way is refused
    // rather than waited for, as the audio path takes no lock.
    if (m_audioBusy.exchange(true, std::memory_order_acquire)) return E_UNEXPECTED;
    ThreadLanes* mine = platform::ThreadOwned<ThreadLanes>::Get();
    if (!mine) {
        m_audioBusy.store(false, std::memory_order_release);
        return E_OUTOFMEMORY;
    }
    auto& lanes = mine->lanes;
    std::unique_ptr<AudioLane>* slot = nullptr;
    for (auto& l : lanes)
        if (l->Serves(m_session.get())) slot = &l;
    // A lane another thread made ready, taken when this thread has none or one too small: no socket here.
    if (!slot || ((*slot)->Room() < bulkBytes && !(*slot)->Busy())) {
        if (std::unique_ptr<AudioLane> ready {m_session->TakeLane(bulkBytes)}) {
            if (slot) {
                m_session->GiveBackLane(std::exchange(*slot, std::move(ready)));
            } else {
                // Lanes of sessions that ended go back to be let go of off this thread.
                for (auto& l : lanes)
                    if (l->Serves(nullptr)) m_session->GiveBackLane(std::move(l));
                std::erase(lanes, nullptr);
                try {
                    lanes.push_back(std::move(ready));
                    slot = &lanes.back();
                } catch (...) {}
            }
        }
    }
    if (!slot && !ThreadBlockDeadline()) {
        // Lanes of sessions that ended go as new ones are made.
        std::erase_if(lanes, [](const std::unique_ptr<AudioLane>& l) { return l->Serves(nullptr); });
        std::unique_ptr<AudioLane> fresh(new (std::nothrow) AudioLane(m_session));
        if (fresh) {
            try {
                lanes.push_back(std::move(fresh));
                slot = &lanes.back();
            } catch (...) {}
        }
    }
    AudioLane* lane = slot ? slot->get() : nullptr;
    HRESULT hr = lane ? lane->Ensure(*m_session, bulkBytes) : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        m_audioBusy.store(false, std::memory_order_release);
        return hr;
    }
    call->lane = lane;
    call->bulk = lane->Bulk();
    return S_OK;
}

HRESULT ProxyCore::ExchangeAudio(AudioCall& call, std::vector<uint8_t>& message, Incoming* reply)
{
    return call.lane->Exchange(*m_session, message, reply);
}

void ProxyCore::EndAudio() { m_audioBusy.store(false, std::memory_order_release); }

// ---- server side: the effects ----

AudioTarget::AudioTarget(IUnknown* effect, const IID& iid) : m_effect(effect), m_iid(iid) { effect->AddRef(); }

AudioTarget::~AudioTarget() = default;

bool AudioTarget::Enter(IUnknown** effect)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_stopped || m_busy || !m_effect) return false;
    m_busy = true;
    *effect = m_effect;
    return true;
}

void AudioTarget::Leave()
{
    IUnknown* late = nullptr;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_busy = false;
        if (m_abandoned) late = std::exchange(m_effect, nullptr);
    }
    m_left.notify_all();
    // Stop gave up waiting for this block: the effect goes back on the apartment's thread, as releases do.
    if (late) Apartment::Get().Post([late] { late->Release(); });
}

void AudioTarget::Stop(uint32_t waitMs)
{
    IUnknown* effect = nullptr;
    {
        std::unique_lock<std::mutex> g(m_lock);
        if (m_stopped) return;
        m_stopped = true;
        if (!m_left.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return !m_busy; })) {
            m_abandoned = true; // still inside the plug-in: the effect goes back when it comes out
            return;
        }
        effect = std::exchange(m_effect, nullptr);
    }
    // Given back before the caller goes on, so that the effect's end (and its release of the host's master)
    // happens in order with the release that stopped it.
    if (effect) effect->Release();
}

// ---- server side: the lane's thread ----

std::shared_ptr<AudioServer> AudioServer::Start(std::shared_ptr<ServerSession> session, int fd, HRESULT* status)
{
    std::shared_ptr<AudioServer> server;
    try {
        server = std::make_shared<AudioServer>();
        server->m_reply.reserve(256);
    } catch (...) {
        platform::CloseFd(fd);
        *status = E_OUTOFMEMORY;
        return nullptr;
    }
    if (!platform::MapSharedMemory(fd, &server->m_memory, kLaneBulkAt + kMinBulk, kLaneBulkAt + kMaxBulk)) {
        *status = E_INVALIDARG;
        return nullptr;
    }
    server->m_session = std::move(session);
    const char* early = std::getenv("ZUVST_EARLY_WAKE");
    server->m_earlyWake = !(early && std::strcmp(early, "0") == 0);
    // The lane's thread runs with the floating-point state of the apartment's thread, as calls there do.
    const uint32_t control = platform::ReadSseControl();
    bool made = false;
    try {
        made = platform::StartPlugInThread([server, control] {
            platform::WriteSseControl(control);
            server->Run();
        });
    } catch (...) {}
    if (!made) {
        *status = E_OUTOFMEMORY;
        return nullptr;
    }
    *status = S_OK;
    return server;
}

AudioServer::~AudioServer() { platform::ReleaseSharedMemory(&m_memory); }

void AudioServer::Stop()
{
    m_stop.store(true);
    if (m_memory.base) platform::FutexWake(&Head(m_memory)->request);
}

void AudioServer::Run()
{
    platform::UseFineTimerSlack();
    uint32_t seen = 0; // a fresh block: the host numbers its requests from 1
    uint32_t number = 0;
    while (WaitForRequest(seen, &number)) {
        seen = number;
        Serve(number);
    }
    m_targets.clear();
    m_session.reset();
    m_ended.store(true);
}

void AudioServer::CheckCrowding(uint64_t now)
{
    if (now < m_crowdCheckNs) return;
    m_crowdCheckNs = now + 100 * kMilli;
    const uint32_t runnable = platform::RunnableThreads();
    m_crowded = runnable > platform::ProcessorCount();
    Head(m_memory)->crowded.store(m_crowded ? 1 : 0, std::memory_order_relaxed);
}

void AudioServer::FollowSchedule()
{
    const uint32_t wanted = Head(m_memory)->hostSchedule.load(std::memory_order_relaxed);
    if (wanted == m_schedule) return;
    m_schedule = wanted;
    platform::Schedule s;
    s.policy = uint8_t(wanted >> 8);
    s.priority = uint8_t(wanted);
    // The host's word is a wish within sane bounds; the system's limit (RLIMIT_RTPRIO) does the rest.
    if (s.policy > 2 || (s.RealTime() && (s.priority < 1 || s.priority > 99)) || wanted >> 16) return;
    if (!s.RealTime()) s.priority = 0;
    platform::SetCurrentThreadSchedule(s);
}

void AudioServer::Learn(uint64_t ringNs, uint64_t arrivedNs)
{
    // The host's ring time is a hint: only one between our last reply and now is believed.
    const uint64_t ring = ringNs >= m_repliedNs && ringNs <= arrivedNs ? ringNs : arrivedNs;
    const uint64_t gap = m_repliedNs ? ring - m_repliedNs : kShortGapNs;
    // Rung while asleep: what the wake cost, as the host saw it.
    if (std::exchange(m_woken, false)) m_wakeCostNs = Decay(m_wakeCostNs, std::min(arrivedNs - ring, kSpinCapNs));
    if (gap < kShortGapNs) {
        m_shortGaps = std::min(m_shortGaps + 1, 8);
        m_typicalGapNs = Decay(m_typicalGapNs, gap);
        return;
    }
    m_shortGaps = std::max(m_shortGaps - 2, 0);
    // The first block after a pause: the pace of such blocks is the pace of the host's audio.
    const uint64_t period = m_burstNs ? ring - m_burstNs : 0;
    if (m_periodNs && period + m_periodNs / 8 >= m_periodNs && period <= m_periodNs + m_periodNs / 8) {
        m_steady = std::min(m_steady + 1, 8);
        // How far the host strays from its pace: the window before a due block must cover it.
        m_jitterNs = Decay(m_jitterNs, period > m_periodNs ? period - m_periodNs : m_periodNs - period);
    } else {
        m_steady = 0;
    }
    m_periodNs = period;
    m_burstNs = ring;
}

bool AudioServer::WaitForRequest(uint32_t seen, uint32_t* number)
{
    AudioLaneHead* head = Head(m_memory);
    const auto arrived = [&] {
        *number = head->request.load(std::memory_order_acquire);
        return *number != seen;
    };
    const auto accept = [&] { return !m_stop.load() && head->hostClosed.load(std::memory_order_acquire) == 0; };
    const int processor = platform::CurrentProcessor();
    const bool mayspin = platform::ProcessorCount() > 1 &&
                         head->hostProcessor.load(std::memory_order_relaxed) != processor;
    uint64_t cap = platform::Schedule {uint8_t(m_schedule >> 8), uint8_t(m_schedule)}.RealTime() ? kRealTimeSpinCapNs
                                                                                                 : kSpinCapNs;
    if (m_crowded) cap /= 4;
    uint64_t now = platform::MonotonicNanos();

    // Back to back (offline rendering, a chain of effects): the next block comes within a few microseconds.
    // It spins for about twice the usual gap, and at least as long as being woken would cost, within the cap.
    if (mayspin && m_shortGaps > 0) {
        const uint64_t budget = std::min(cap, std::max(2 * m_typicalGapNs + 5 * kMicro, m_wakeCostNs));
        if (SpinWhile(head->request, seen, now + budget) && arrived()) return accept();
        now = platform::MonotonicNanos();
    }
    CheckCrowding(now);

    // At a steady pace: sleep until shortly before the next block is due and spin through the window, so that
    // the block finds this thread awake. The window is bounded by a 1/100 of the period.
    if (m_earlyWake && mayspin && m_steady >= 3 && m_periodNs >= 200 * kMicro && m_periodNs <= 1000 * kMilli) {
        const uint64_t due = m_burstNs + m_periodNs;
        const uint64_t window = std::min(m_jitterNs + m_wakeLateNs + kMinWindowNs,
                                         std::min({kMaxWindowNs, m_periodNs / 100, cap}));
        if (due > now + window) {
            head->serverSleeping.store(1, std::memory_order_seq_cst);
            if (head->request.load(std::memory_order_seq_cst) == seen && !m_stop.load())
                platform::FutexWaitUntil(&head->request, seen, due - window);
            head->serverSleeping.store(0, std::memory_order_seq_cst);
            const uint64_t woke = platform::MonotonicNanos();
            if (arrived()) return accept();
            // How late the system wakes this thread: the window opens that much earlier.
            m_wakeLateNs = Decay(m_wakeLateNs, woke > due - window ? std::min(woke - (due - window), kMaxWindowNs) : 0);
        }
        if (SpinWhile(head->request, seen, due + window) && arrived()) return accept();
    }

    // Nothing due: sleep until rung, looking now and then whether the thread is to end.
    for (;;) {
        if (!accept()) return false;
        head->serverSleeping.store(1, std::memory_order_seq_cst);
        if (head->request.load(std::memory_order_seq_cst) == seen && !m_stop.load())
            platform::FutexWaitUntil(&head->request, seen, platform::MonotonicNanos() + kServerSliceNs);
        head->serverSleeping.store(0, std::memory_order_seq_cst);
        if (arrived()) {
            m_woken = true;
            return accept();
        }
    }
}

void AudioServer::Serve(uint32_t number)
{
    AudioLaneHead* head = Head(m_memory);
    uint8_t* area = MessageArea(m_memory);
    const uint64_t arrivedNs = platform::MonotonicNanos();
    Learn(head->ringNs.load(std::memory_order_relaxed), arrivedNs);
    FollowSchedule();

    // The host's block is untrusted: the header is copied once, and only what was checked is used.
    MessageHeader h;
    std::memcpy(&h, area, sizeof(h));
    HRESULT status = E_INVALIDARG;
    m_reply.clear();
    StartMessage(&m_reply, MessageKind::Reply, h.slot, h.callId, h.objectId);
    // Every interface with audio slots has them as the effect does; which of them the object was exported as
    // is checked once its target is found.
    if (h.kind == uint16_t(MessageKind::Call) && h.length >= sizeof(h) && h.length <= kLaneMessageBytes &&
        IsAudioSlot(IidOf<IZuVstEffect2>(), h.slot)) {
        std::shared_ptr<AudioTarget>& target = m_targets[h.objectId];
        IUnknown* effect = nullptr;
        bool entered = target && target->Enter(&effect);
        if (!entered && target) {
            target.reset(); // stopped (its export went) or busy: looked up afresh
        }
        if (!entered) {
            target = m_session->AudioTargetOf(h.objectId);
            entered = target && target->Enter(&effect);
        }
        if (!target) {
            m_targets.erase(h.objectId);
            status = RPC_E_DISCONNECTED; // an object released meanwhile has left its clients
        } else if (!entered) {
            status = E_UNEXPECTED; // another lane is inside this effect
        } else if (!IsAudioSlot(target->Iid(), h.slot)) {
            target->Leave(); // an extension's block on an effect exported without it
        } else {
            Reader r(area + sizeof(h), h.length - sizeof(h));
            Writer w(&m_reply);
            AudioBulk bulk;
            bulk.base = static_cast<uint8_t*>(m_memory.base) + kLaneBulkAt;
            bulk.size = m_memory.size - kLaneBulkAt;
            CallContext ctx(m_session.get());
            ctx.bulk = &bulk;
            m_session->OrderWithCalls();
            if (!ServeSlot(target->Iid(), effect, h.slot, r, w, ctx, &status)) {
                m_reply.resize(sizeof(MessageHeader));
                status = E_INVALIDARG;
            }
            m_session->OrderWithCalls();
            target->Leave();
        }
    }
    if (m_reply.size() > kLaneMessageBytes) {
        m_reply.resize(sizeof(MessageHeader));
        status = E_OUTOFMEMORY;
    }
    auto* rh = reinterpret_cast<MessageHeader*>(m_reply.data());
    rh->status = status;
    rh->length = uint32_t(m_reply.size());
    std::memcpy(area, m_reply.data(), m_reply.size());
    const uint64_t done = platform::MonotonicNanos();
    head->serviceNs.store(uint32_t(std::min<uint64_t>(done - arrivedNs, UINT32_MAX)), std::memory_order_relaxed);
    head->serverProcessor.store(platform::CurrentProcessor(), std::memory_order_relaxed);
    head->repliedNs.store(done, std::memory_order_relaxed);
    head->reply.store(number, std::memory_order_seq_cst);
    if (head->hostSleeping.load(std::memory_order_seq_cst)) platform::FutexWake(&head->reply);
    m_repliedNs = done;
}

} // namespace zuvst::ps
