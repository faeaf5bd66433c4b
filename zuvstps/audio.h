// The audio path between processes: one shared block per host thread and session (its lane), served in the
// server by one thread for every effect that host thread drives. Doorbells on the block spin before they
// sleep in the futex.
#ifndef ZUVST_ZUVSTPS_AUDIO_H
#define ZUVST_ZUVSTPS_AUDIO_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/ipc.h"
#include "platform/realtime.h"
#include "zuvstps/server_session.h"

namespace zuvst::ps {

// The head of a lane's block. Each side writes only its own cache line; everything read from the other's is
// a hint or a number checked before use.
struct AudioLaneHead {
    // Written by the host.
    alignas(64) std::atomic<uint32_t> request; // bumped once a request is in the message area
    std::atomic<uint32_t> hostSleeping;        // the host waits in the futex on reply
    std::atomic<uint32_t> hostClosed;          // the host thread has gone: the server's thread ends
    std::atomic<int32_t> hostProcessor;
    std::atomic<uint32_t> hostSchedule; // policy << 8 | priority of the host's calling thread
    std::atomic<uint64_t> ringNs;       // when the host rang (CLOCK_MONOTONIC)
    // Written by the server.
    alignas(64) std::atomic<uint32_t> reply; // set to the request's number once its reply is there
    std::atomic<uint32_t> serverSleeping;    // the server waits in the futex on request
    std::atomic<int32_t> serverProcessor;
    std::atomic<uint32_t> crowded;   // more threads want to run than there are processors: spin less
    std::atomic<uint32_t> serviceNs; // how long the last block took inside the server
    std::atomic<uint64_t> repliedNs; // when the last reply went out (CLOCK_MONOTONIC)
    uint8_t reserved[64 - 32];
};
static_assert(sizeof(AudioLaneHead) == 128, "layout");
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "doorbells are plain words in shared memory");

// Offsets in a lane's block: the head, the message area (a call and then its reply), then the samples.
constexpr size_t kLaneMessageAt = sizeof(AudioLaneHead);
constexpr size_t kLaneBulkAt = 4096;
constexpr size_t kLaneMessageBytes = kLaneBulkAt - kLaneMessageAt;

// What the host's side learns of its lane to decide how long to spin: decaying maxima of the server's time
// for a block and of what a round trip adds to it, with the server awake and with it asleep when rung, and of
// what waking for a reply costs this thread.
struct SpinLearning {
    uint64_t serviceNs = 0;
    uint64_t awakeExtraNs = 0;
    uint64_t asleepExtraNs = 50000;
    uint64_t sleepCostNs = 0; // from a reply to this thread awake when it slept
};

// Host side: the lane of one thread to one session.
class AudioLane {
public:
    AudioLane(std::weak_ptr<Session> session) : m_session(std::move(session)) {}
    ~AudioLane();
    // Makes sure the block has bulkBytes of room for samples (a new block, attached, when it has not; never
    // on a thread with a block deadline).
    HRESULT Ensure(Session& session, size_t bulkBytes);
    // A new block of bulkBytes of room attached over the calling thread's connection; handed: for another
    // thread, so tied to the session rather than to this connection.
    HRESULT Attach(Session& session, size_t bulkBytes, bool handed);
    size_t Room() const;
    // A block left past the thread's block deadline that the server has not answered yet.
    bool Busy();
    AudioBulk Bulk() const;
    // Rings and waits for the reply, spinning first; checks the reply's header and copies its (small) body.
    HRESULT Exchange(Session& session, std::vector<uint8_t>& message, Incoming* reply);
    bool Serves(const Session* session) const;

private:
    void Close();
    std::weak_ptr<Session> m_session;
    platform::SharedMemory m_memory;
    uint32_t m_sequence = 0;
    uint32_t m_abandoned = 0; // the number of the block left to the server, 0 when none
    SpinLearning m_learning;
    uint64_t m_scheduleCheckNs = 0;
    platform::Schedule m_schedule;
};

// Server side: one effect as the audio threads see it. A thread enters it for a block; Stop waits for the
// block under way, then gives the effect's reference back.
class AudioTarget {
public:
    // The effect as the interface iid it was exported as, whose audio slots its blocks call.
    AudioTarget(IUnknown* effect, const IID& iid);
    const IID& Iid() const { return m_iid; }
    ~AudioTarget();
    // False once stopped, or while another thread is inside.
    bool Enter(IUnknown** effect);
    void Leave();
    // Gives the effect back on the calling thread (the apartment's), once no block is under way; when the
    // block does not end within the limit, the thread in it gives the effect back itself afterwards.
    void Stop(uint32_t waitMs = 2000);

private:
    std::mutex m_lock;
    std::condition_variable m_left;
    IUnknown* m_effect;
    const IID m_iid;
    bool m_busy = false;
    bool m_stopped = false;
    bool m_abandoned = false;
};

// Server side: the thread that serves one host thread's lane.
class AudioServer : public std::enable_shared_from_this<AudioServer> {
public:
    static std::shared_ptr<AudioServer> Start(std::shared_ptr<ServerSession> session, int fd, HRESULT* status);
    ~AudioServer();
    // Asks the thread to end; it does so at once unless it is inside a plug-in, and lets go of everything.
    void Stop();
    bool Ended() const { return m_ended.load(); }

private:
    void Run();
    void Serve(uint32_t number);
    // Waits for a request other than seen; false when the thread is to end.
    bool WaitForRequest(uint32_t seen, uint32_t* number);
    void Learn(uint64_t ringNs, uint64_t arrivedNs);
    void FollowSchedule();
    void CheckCrowding(uint64_t now);

    std::shared_ptr<ServerSession> m_session;
    platform::SharedMemory m_memory;
    std::atomic<bool> m_stop {false};
    std::atomic<bool> m_ended {false};
    std::unordered_map<uint64_t, std::shared_ptr<AudioTarget>> m_targets;
    std::vector<uint8_t> m_reply;

    // What the thread learns from the gaps between blocks.
    uint64_t m_repliedNs = 0;    // when the last reply went out
    uint64_t m_typicalGapNs = 0; // short gaps (back to back), a decaying maximum
    int m_shortGaps = 0;         // of the recent gaps, a score of how many were short
    uint64_t m_burstNs = 0;      // when the first request after a pause rang
    uint64_t m_periodNs = 0;     // between such requests
    int m_steady = 0;            // periods in a row that agreed
    uint64_t m_jitterNs = 0;     // how far the host strays from its pace (a decaying maximum)
    uint64_t m_wakeLateNs = 0;   // how late a timed wait of this thread ends (a decaying maximum)
    uint64_t m_wakeCostNs = 0;   // from a ring to this thread awake when it slept (a decaying maximum)
    bool m_woken = false;        // the request now served came while this thread slept
    uint64_t m_crowdCheckNs = 0;
    uint32_t m_schedule = 0; // the host's, as last followed
    bool m_crowded = false;
    bool m_earlyWake = true;
};

} // namespace zuvst::ps

#endif
