// The compiled half of the Python package: one loaded plug-in (its factory, effect and server), calls that
// release the interpreter lock while they wait, a time limit on every call and the audio loop over numpy
// buffers. The Python half (python/zuvst) builds the public API on it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <zuvst/engine.h>
#include <zuvst/parameters.h>
#include <zuvst/scan_cache.h>
#include <zuvst/launcher.h>
#include <zuvst/streams.h>
#include <zuvst/support.h>

#include "platform/text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;

enum Mode : int { kInProcess = 0, kShared = 1, kPrivate = 2 };
constexpr uint32_t kNoLimit = ZUVST_NO_TIME_LIMIT;

// Paths keep every byte through UTF-16; text shown to people goes through the plain conversion, read no
// further than its buffer.
std::u16string Widen(const std::string& s) { return zuvst::platform::PathToWideString(s.c_str()); }
std::string Narrow(const char16_t* s, size_t max)
{
    return zuvst::platform::WideToUtf8String(std::u16string(s, std::find(s, s + max, u'\0')).c_str());
}

// A failed call: what was asked, its status, and how the server ended when it was lost.
struct CallFailed {
    std::string what;
    HRESULT status;
    bool timedOut;
    ZUVSTSERVEREND end;
};

std::string Words(HRESULT hr)
{
    char text[256] = {};
    DescribeStatus(hr, text, sizeof(text));
    return text;
}

// Ends overdue calls' servers: a backstop for the library's own per-call limit, a little after it.
class Watchdog {
public:
    static Watchdog& Instance()
    {
        static Watchdog* dog = [] {
            auto* d = new Watchdog; // never destroyed: its thread may outlive static destructors
            // A fork while the parent's watchdog holds its lock would leave the child's copy locked for ever.
            pthread_atfork([] { Instance().m_lock.lock(); }, [] { Instance().m_lock.unlock(); },
                           [] {
                               Watchdog& w = Instance();
                               w.m_armed.clear(); // the parent's calls, not the child's
                               w.m_started = false;
                               w.m_lock.unlock();
                           });
            return d;
        }();
        return *dog;
    }
    // limitMs ZUVST_NO_TIME_LIMIT: no deadline, only the interrupt is watched.
    uint64_t Arm(uint32_t pid, uint32_t limitMs, bool privateServer, std::atomic<bool>* fired,
                 const std::atomic<bool>* interrupt = nullptr)
    {
        std::lock_guard<std::mutex> g(m_lock);
        StartIfNeeded();
        const uint64_t id = ++m_next;
        const auto deadline = limitMs == ZUVST_NO_TIME_LIMIT
                                  ? Clock::time_point::max()
                                  : Clock::now() + std::chrono::milliseconds(limitMs) + kGrace;
        m_armed[id] = Entry {deadline, pid, privateServer, fired, interrupt};
        // Woken only when this deadline comes before the one it sleeps to (a wake per block would cost a
        // switch of threads per block).
        if (deadline < m_sleepUntil || (interrupt && m_sleepUntil > Clock::now() + std::chrono::milliseconds(100)))
            m_wake.notify_one();
        return id;
    }
    void Disarm(uint64_t id)
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_armed.erase(id);
    }

private:
    static constexpr std::chrono::milliseconds kGrace {400};
    struct Entry {
        Clock::time_point deadline;
        uint32_t pid;
        bool privateServer;
        std::atomic<bool>* fired;
        const std::atomic<bool>* interrupt;
        Clock::time_point interruptedAt {};
    };
    void StartIfNeeded()
    {
        // A fork's child finds m_started cleared by the handler above: no getpid (a system call) per block.
        if (m_started) return;
        m_started = true;
        m_owner = getpid();
        std::thread([this] { Run(); }).detach();
    }
    void Run()
    {
        std::unique_lock<std::mutex> g(m_lock);
        const pid_t self = getpid();
        while (m_owner == self) {
            auto next = Clock::now() + std::chrono::seconds(1);
            const auto now = Clock::now();
            for (auto it = m_armed.begin(); it != m_armed.end();) {
                Entry& e = it->second;
                if (e.interrupt && e.interrupt->load()) {
                    if (e.interruptedAt == Clock::time_point {}) e.interruptedAt = now;
                    e.deadline = std::min(e.deadline, e.interruptedAt + std::chrono::seconds(1));
                }
                if (e.interrupt) next = std::min(next, now + std::chrono::milliseconds(100));
                if (it->second.deadline <= Clock::now()) {
                    it->second.fired->store(true);
                    if (it->second.privateServer)
                        EndPrivateServer(it->second.pid);
                    else if (it->second.pid)
                        ::kill(pid_t(it->second.pid), SIGKILL);
                    it = m_armed.erase(it);
                } else {
                    next = std::min(next, it->second.deadline);
                    ++it;
                }
            }
            m_sleepUntil = next;
            m_wake.wait_until(g, next);
            m_sleepUntil = Clock::time_point::min();
        }
    }
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::map<uint64_t, Entry> m_armed;
    uint64_t m_next = 0;
    Clock::time_point m_sleepUntil = Clock::time_point::min(); // min: awake
    bool m_started = false;
    pid_t m_owner = 0;
};


// The private servers of the probes under way, by group (a scan's), so that a scan left early or an interpreter
// that ends does not wait for a plug-in that hangs (with no limit, for ever): their servers are ended.
// A group once ended stays ended: a probe of it that starts later (its server still starting when the group
// was ended) is ended at once.
std::mutex g_probesLock;
std::map<uint32_t, uint64_t> g_probes; // server pid -> group
std::set<uint64_t> g_endedGroups;      // 0: every group

struct RunningProbe {
    uint32_t pid;
    RunningProbe(uint32_t p, uint64_t group) : pid(p)
    {
        std::lock_guard<std::mutex> g(g_probesLock);
        if (!pid) return;
        g_probes[pid] = group;
        if (g_endedGroups.count(0) || g_endedGroups.count(group)) EndPrivateServer(pid);
    }
    ~RunningProbe()
    {
        std::lock_guard<std::mutex> g(g_probesLock);
        g_probes.erase(pid);
    }
};

void EndProbes(uint64_t group)
{
    std::lock_guard<std::mutex> g(g_probesLock);
    g_endedGroups.insert(group);
    for (const auto& [pid, of] : g_probes)
        if (group == 0 || of == group) EndPrivateServer(pid);
}

// While a long call runs on the interpreter's main thread, Ctrl-C also sets the call's cancel flag (the
// interpreter's own handler still runs, so KeyboardInterrupt follows once the call is back). The watchdog
// ends the server of a call that does not come back within a second of it.
std::atomic<std::atomic<bool>*> g_interruptFlag {nullptr};
struct sigaction g_previousInt;

void OnInterrupt(int sig, siginfo_t* info, void* context)
{
    if (std::atomic<bool>* flag = g_interruptFlag.load()) flag->store(true);
    if (g_previousInt.sa_flags & SA_SIGINFO) {
        if (g_previousInt.sa_sigaction) g_previousInt.sa_sigaction(sig, info, context);
    } else if (g_previousInt.sa_handler != SIG_DFL && g_previousInt.sa_handler != SIG_IGN) {
        g_previousInt.sa_handler(sig);
    }
}

class InterruptScope {
public:
    explicit InterruptScope(std::atomic<bool>* flag)
    {
        // Only the main thread sees KeyboardInterrupt; calls on other threads are not interrupted.
        py::object threading = py::module_::import("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        struct sigaction ours {};
        ours.sa_sigaction = OnInterrupt;
        ours.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&ours.sa_mask);
        if (sigaction(SIGINT, &ours, &g_previousInt) != 0) return;
        g_interruptFlag.store(flag);
        m_installed = true;
    }
    ~InterruptScope()
    {
        if (!m_installed) return;
        g_interruptFlag.store(nullptr);
        sigaction(SIGINT, &g_previousInt, nullptr);
    }

private:
    bool m_installed = false;
};

struct Released {
    IUnknown* p = nullptr;
    ~Released()
    {
        if (p) p->Release();
    }
};

// Interleaved block from a strided array (frames × channels at element strides fs, cs) and back, by the
// sample's size: a copy of runtime size per sample would cost more than the plug-in's whole call.
// Channels-first arrays (fs == 1) take loops of unit stride that the compiler turns into vector shuffles.
template <class T> void GatherT(T* out, const T* in, int64_t frames, int32_t channels, int64_t fs, int64_t cs)
{
    if (channels == 2 && fs == 1) {
        const T* __restrict a = in;
        const T* __restrict b = in + cs;
        T* __restrict o = out;
        for (int64_t f = 0; f < frames; ++f) {
            o[2 * f] = a[f];
            o[2 * f + 1] = b[f];
        }
        return;
    }
    if (channels == 2) {
        for (int64_t f = 0; f < frames; ++f) {
            out[2 * f] = in[f * fs];
            out[2 * f + 1] = in[f * fs + cs];
        }
        return;
    }
    if (fs == 1) {
        for (int32_t c = 0; c < channels; ++c) {
            const T* __restrict a = in + c * cs;
            T* __restrict o = out + c;
            for (int64_t f = 0; f < frames; ++f) o[f * channels] = a[f];
        }
        return;
    }
    for (int64_t f = 0; f < frames; ++f)
        for (int32_t c = 0; c < channels; ++c) out[f * channels + c] = in[f * fs + c * cs];
}
template <class T> void ScatterT(T* out, const T* in, int64_t frames, int32_t channels, int64_t fs, int64_t cs)
{
    if (channels == 2 && fs == 1) {
        T* __restrict a = out;
        T* __restrict b = out + cs;
        const T* __restrict i = in;
        for (int64_t f = 0; f < frames; ++f) {
            a[f] = i[2 * f];
            b[f] = i[2 * f + 1];
        }
        return;
    }
    if (channels == 2) {
        for (int64_t f = 0; f < frames; ++f) {
            out[f * fs] = in[2 * f];
            out[f * fs + cs] = in[2 * f + 1];
        }
        return;
    }
    if (fs == 1) {
        for (int32_t c = 0; c < channels; ++c) {
            T* __restrict a = out + c * cs;
            const T* __restrict i = in + c;
            for (int64_t f = 0; f < frames; ++f) a[f] = i[f * channels];
        }
        return;
    }
    for (int64_t f = 0; f < frames; ++f)
        for (int32_t c = 0; c < channels; ++c) out[f * fs + c * cs] = in[f * channels + c];
}
constexpr int32_t kMaxPlanarChannels = 256; // the most channels a call takes

// NaN and infinity among n float samples of `bytes` each: the exponent's bits all set. Counted block by block
// while the block is in the cache, in eight lanes of 32-bit counts (a block holds fewer than 2^32 samples),
// which the compiler turns into vector code: under half of what numpy's two passes over the arrays cost
// (together a tenth of a fast plug-in's round trips).
template <class U> int64_t CountNonFiniteT(const U* p, int64_t n, U exponent)
{
    uint32_t lanes[8] = {};
    const int64_t whole = n - n % 8;
    for (int64_t i = 0; i < whole; i += 8)
        for (int k = 0; k < 8; ++k) lanes[k] += (p[i + k] & exponent) == exponent;
    int64_t count = 0;
    for (const uint32_t c : lanes) count += c;
    for (int64_t i = whole; i < n; ++i) count += (p[i] & exponent) == exponent;
    return count;
}
int64_t CountNonFinite(const void* p, int64_t n, size_t bytes)
{
    if (bytes == 4) return CountNonFiniteT(static_cast<const uint32_t*>(p), n, uint32_t(0x7F800000u));
    if (bytes == 8) return CountNonFiniteT(static_cast<const uint64_t*>(p), n, uint64_t(0x7FF0000000000000u));
    return 0;
}

void Gather(void* out, const void* in, int64_t frames, int32_t channels, int64_t fs, int64_t cs, size_t bytes)
{
    switch (bytes) {
    case 2: GatherT(static_cast<uint16_t*>(out), static_cast<const uint16_t*>(in), frames, channels, fs, cs); break;
    case 4: GatherT(static_cast<uint32_t*>(out), static_cast<const uint32_t*>(in), frames, channels, fs, cs); break;
    case 8: GatherT(static_cast<uint64_t*>(out), static_cast<const uint64_t*>(in), frames, channels, fs, cs); break;
    }
}
void Scatter(void* out, const void* in, int64_t frames, int32_t channels, int64_t fs, int64_t cs, size_t bytes)
{
    switch (bytes) {
    case 2: ScatterT(static_cast<uint16_t*>(out), static_cast<const uint16_t*>(in), frames, channels, fs, cs); break;
    case 4: ScatterT(static_cast<uint32_t*>(out), static_cast<const uint32_t*>(in), frames, channels, fs, cs); break;
    case 8: ScatterT(static_cast<uint64_t*>(out), static_cast<const uint64_t*>(in), frames, channels, fs, cs); break;
    }
}

class Effect {
public:
    ~Effect() { Close(); }

    static std::unique_ptr<Effect> Open(const std::string& path, int32_t uniqueId, int mode, uint32_t limitMs)
    {
        auto e = std::make_unique<Effect>();
        e->m_owner = getpid();
        e->m_mode = mode;
        e->m_limit = limitMs;
        const std::u16string wide = Widen(path);
        e->ChooseServer(wide, path);
        py::gil_scoped_release nogil;
        HRESULT hr = e->Connect(wide);
        if (FAILED(hr)) throw CallFailed {"starting a server", hr, false, {}};
        hr = e->Guarded([&] {
            return e->m_factory->CreateEffect(wide.c_str(), uniqueId, IID_IZuVstEffect,
                                              reinterpret_cast<void**>(&e->m_effect));
        });
        if (FAILED(hr)) {
            e->m_effect = nullptr;
            CallFailed failed {"loading the plug-in", hr, e->m_timedOut.load(), e->ServerEnd(hr)};
            e.reset();
            throw failed;
        }
        return e;
    }

    // Probes a file in a server of its own (or in this process) and reports instead of raising. A probe of a
    // group is given up (its server ended) by EndProbes of that group (0: every group).
    static py::dict Probe(const std::string& path, int32_t uniqueId, uint32_t limitMs, bool inProcess, uint64_t group)
    {
        Effect e;
        e.m_owner = getpid();
        e.m_mode = inProcess ? kInProcess : kPrivate;
        // The probe has its own limit inside the server; the call's limit leaves it a few seconds more.
        e.m_limit = limitMs == kNoLimit ? kNoLimit : limitMs + 3000;
        char16_t name[64] = {}, vendor[64] = {}, product[64] = {};
        ZUVSTEFFECTINFO info {};
        HRESULT hr;
        ZUVSTSERVEREND end {};
        const std::u16string wide = Widen(path);
        e.ChooseServer(wide, path);
        {
            py::gil_scoped_release nogil;
            hr = e.Connect(wide);
            if (SUCCEEDED(hr)) {
                RunningProbe running(e.m_pid, group);
                hr = e.Guarded([&] {
                    return e.m_factory->ProbeEffect(wide.c_str(), uniqueId, name, vendor, product, &info,
                                                    limitMs == kNoLimit ? 0 : std::max<uint32_t>(limitMs, 1));
                });
                end = e.ServerEnd(hr);
            }
        }
        const char* result = SUCCEEDED(hr)                                 ? "ok"
                             : hr == ZU_E_CANCELLED || hr == RPC_E_TIMEOUT ? "timeout"
                             : hr == RPC_E_DISCONNECTED                    ? "crashed"
                                                                           : "failed";
        py::dict d;
        d["result"] = result;
        d["status"] = uint32_t(hr);
        d["words"] = Words(hr);
        d["server_end"] = EndDict(end);
        d["name"] = py::str(Narrow(name, 64));
        d["vendor"] = py::str(Narrow(vendor, 64));
        d["product"] = py::str(Narrow(product, 64));
        PutInfo(d, info);
        return d;
    }

    // The information record under the names probe() and info share.
    static void PutInfo(py::dict& d, const ZUVSTEFFECTINFO& info)
    {
        d["unique_id"] = info.uniqueID;
        d["version"] = info.version;
        d["vendor_version"] = info.vendorVersion;
        d["programs"] = info.numPrograms;
        d["params"] = info.numParams;
        d["inputs"] = info.numInputs;
        d["outputs"] = info.numOutputs;
        d["initial_delay"] = info.initialDelay;
        d["flags"] = info.flags;
    }

    static py::dict EndDict(const ZUVSTSERVEREND& end)
    {
        py::dict d;
        d["pid"] = end.pid;
        d["state"] = end.state == ZUVST_SERVER_RUNNING  ? "running"
                     : end.state == ZUVST_SERVER_EXITED ? "exited"
                     : end.state == ZUVST_SERVER_KILLED ? "killed"
                                                        : "unknown";
        d["code"] = end.code;
        return d;
    }

    // Drops the connection without a word to the server: the child of a fork holds its parent's.
    void Abandon()
    {
        m_planar = nullptr;
        m_effect = nullptr;
        m_factory = nullptr;
        m_closed = true;
    }

    void Close()
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed) return;
        m_closed = true;
        if (getpid() != m_owner) return; // the parent's objects: never touched from a child
        DropPlanar();
        if (m_effect) m_effect->Release();
        m_effect = nullptr;
        if (!m_factory) return;
        if (m_mode == kPrivate) {
            if (m_lost) EndPrivateServer(m_pid);
            ReleasePrivateServer(m_pid, m_factory);
        } else {
            ReleaseEffectFactory(m_mode == kInProcess, m_factory);
        }
        m_factory = nullptr;
    }

    void SetLimit(uint32_t ms) { m_limit = ms; }
    uint32_t Limit() const { return m_limit; }
    uint32_t ServerPid() const { return m_pid; }
    int GetMode() const { return m_mode; }
    bool Lost() const { return m_lost; }

    // Runs f on the effect under the lock and the time limit, without the interpreter lock.
    template <class F> void Call(const char* what, F f)
    {
        HRESULT hr;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> g(m_lock);
            hr = Usable();
            if (SUCCEEDED(hr)) hr = Guarded(f);
        }
        Check(what, hr);
    }

    void Check(const char* what, HRESULT hr)
    {
        if (FAILED(hr)) {
            ZUVSTSERVEREND end {};
            {
                py::gil_scoped_release nogil;
                end = ServerEnd(hr);
            }
            // A call the watchdog ended shows as a lost server; it is a time-out, and says so.
            const bool timedOut = m_timedOut.load() || hr == RPC_E_TIMEOUT;
            throw CallFailed {what, timedOut ? RPC_E_TIMEOUT : hr, timedOut, end};
        }
    }

    std::string Text(const char* what, HRESULT (IZuVstEffect::*get)(WCHAR*, int32_t))
    {
        char16_t text[300] = {};
        Call(what, [&] { return (m_effect->*get)(text, 300); });
        return Narrow(text, 300);
    }

    py::dict Info()
    {
        ZUVSTEFFECTINFO info {};
        Call("reading the information record", [&] { return m_effect->GetInfo(&info); });
        py::dict d;
        PutInfo(d, info);
        return d;
    }

    std::string ParamText(int32_t index, int which)
    {
        char16_t text[300] = {};
        Call("reading a parameter's text", [&] {
            return which == 0   ? m_effect->GetParameterName(index, text, 300)
                   : which == 1 ? m_effect->GetParameterDisplay(index, text, 300)
                                : m_effect->GetParameterLabel(index, text, 300);
        });
        return Narrow(text, 300);
    }

    // Name, display, label and value of every parameter in one go (one lock, no lock released between).
    py::list ParamList(int32_t count)
    {
        struct Row {
            char16_t name[300], display[300], label[300];
            float value;
        };
        std::vector<Row> rows(size_t(std::max(count, 0)));
        Call("reading the parameters", [&] {
            for (int32_t i = 0; i < count; ++i) {
                Row& r = rows[size_t(i)];
                r = Row {};
                HRESULT hr = m_effect->GetParameterName(i, r.name, 300);
                if (SUCCEEDED(hr)) hr = m_effect->GetParameterDisplay(i, r.display, 300);
                if (SUCCEEDED(hr)) hr = m_effect->GetParameterLabel(i, r.label, 300);
                if (SUCCEEDED(hr)) hr = m_effect->GetParameter(i, &r.value);
                if (FAILED(hr)) return hr;
            }
            return S_OK;
        });
        py::list out;
        for (const Row& r : rows)
            out.append(py::make_tuple(Narrow(r.name, 300), Narrow(r.display, 300), Narrow(r.label, 300), r.value));
        return out;
    }

    py::object ParamProps(int32_t index)
    {
        ZUVSTPARAMPROPS p {};
        HRESULT hr = S_OK;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> g(m_lock);
            hr = Usable();
            if (SUCCEEDED(hr)) hr = Guarded([&] { return m_effect->GetParameterProperties(index, &p); });
        }
        if (hr == S_FALSE || hr == E_NOTIMPL) return py::none(); // the plug-in gives none
        Check("reading a parameter's properties", hr);
        if (hr != S_OK) return py::none();
        py::dict d;
        d["label"] = Narrow(p.label, 64);
        d["short_label"] = Narrow(p.shortLabel, 8);
        d["step"] = p.stepFloat;
        d["small_step"] = p.smallStepFloat;
        d["large_step"] = p.largeStepFloat;
        d["min_integer"] = p.minInteger;
        d["max_integer"] = p.maxInteger;
        d["step_integer"] = p.stepInteger;
        d["large_step_integer"] = p.largeStepInteger;
        d["flags"] = p.flags;
        return d;
    }

    // Parameter work of the engine's, which may make a few hundred calls (a search over a display): each call
    // under the plug-in's limit (Timed). A value the plug-in cannot show is a ValueError in its words.
    template <class F> void ParamWork(const char* what, F f)
    {
        HRESULT hr;
        std::string why;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> g(m_lock);
            hr = Usable();
            if (SUCCEEDED(hr)) {
                Timed timed(this);
                hr = f(static_cast<IZuVstEffect*>(&timed), &why);
            }
        }
        if (hr == E_INVALIDARG && !why.empty()) throw py::value_error(why);
        Check(what, hr);
    }
    // The 0..1 value set, or None when the plug-in's parser took the text.
    py::object SetParamText(int32_t index, const std::string& text)
    {
        float value = 0;
        ParamWork("setting a parameter from text", [&](IZuVstEffect* e, std::string* why) {
            return zuvst::engine::SetParameterText(e, index, text, why, nullptr, &value);
        });
        return std::isnan(value) ? py::none() : py::object(py::float_(value));
    }
    py::tuple ParamRange(int32_t index)
    {
        zuvst::engine::ParameterRange r;
        ParamWork("reading a parameter's range",
                  [&](IZuVstEffect* e, std::string*) { return zuvst::engine::ReadParameterRange(e, index, &r); });
        return py::make_tuple(r.low, r.high, r.steps > 0 ? py::object(py::int_(r.steps)) : py::none(),
                              r.step > 0 ? py::object(py::float_(r.step)) : py::none());
    }

    float GetParam(int32_t index)
    {
        float v = 0;
        Call("reading a parameter", [&] { return m_effect->GetParameter(index, &v); });
        return v;
    }
    void SetParam(int32_t index, float value)
    {
        Call("setting a parameter", [&] { return m_effect->SetParameter(index, value); });
    }
    int32_t GetProgram()
    {
        int32_t p = 0;
        Call("reading the program", [&] { return m_effect->GetProgram(&p); });
        return p;
    }
    void SetProgram(int32_t p)
    {
        Call("choosing the program", [&] { return m_effect->SetProgram(p); });
    }
    std::string ProgramName(int32_t index)
    {
        char16_t text[300] = {};
        Call("reading a program name", [&] { return m_effect->GetProgramName(index, text, 300); });
        return Narrow(text, 300);
    }
    void SetProgramName(const std::string& name)
    {
        const std::u16string wide = Widen(name);
        Call("naming the program", [&] { return m_effect->SetProgramName(wide.c_str()); });
    }
    int32_t Latency()
    {
        int32_t d = 0;
        Call("reading the delay", [&] { return m_effect->GetInitialDelay(&d); });
        return d;
    }
    int32_t Tail()
    {
        int32_t t = 0;
        Call("reading the tail", [&] { return m_effect->GetTailSize(&t); });
        return t;
    }

    py::bytes Save(bool bank)
    {
        std::string bytes;
        Call(bank ? "saving the bank" : "saving the program", [&] {
            IStream* stream = nullptr;
            HRESULT hr = ZuCreateMemoryStream(nullptr, 0, &stream);
            if (FAILED(hr)) return hr;
            Released hold {stream};
            hr = bank ? m_effect->SaveBank(stream, nullptr) : m_effect->SaveProgram(stream, nullptr);
            if (FAILED(hr)) return hr;
            const void* data = nullptr;
            uint64_t size = 0;
            hr = ZuMemoryStream_GetBytes(stream, &data, &size);
            if (SUCCEEDED(hr)) bytes.assign(static_cast<const char*>(data), size_t(size));
            return hr;
        });
        return py::bytes(bytes);
    }

    void Load(const std::string& bytes, bool bank, int32_t program)
    {
        if (bytes.size() > 0xFFFFFFFFu) throw CallFailed {"loading the preset", E_INVALIDARG, false, {}};
        Call(bank ? "loading the bank" : "loading the program", [&] {
            IStream* stream = nullptr;
            HRESULT hr = ZuCreateMemoryStream(bytes.data(), uint32_t(bytes.size()), &stream);
            if (FAILED(hr)) return hr;
            Released hold {stream};
            return bank ? m_effect->LoadBank(stream, std::max(program, 0)) : m_effect->LoadProgram(stream);
        });
    }

    // A fresh instance of the plug-in in the same server, in place of the current one (whose buffers a
    // suspend and resume do not clear in every plug-in). The caller restores the state.
    void Renew(const std::string& path, int32_t uniqueId)
    {
        const std::u16string wide = Widen(path);
        IZuVstEffect* fresh = nullptr;
        Call("loading the plug-in again", [&] {
            return m_factory->CreateEffect(wide.c_str(), uniqueId, IID_IZuVstEffect, reinterpret_cast<void**>(&fresh));
        });
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> g(m_lock);
        DropPlanar();
        std::swap(fresh, m_effect);
        m_started = false;
        m_used = false;
        if (fresh) fresh->Release();
    }
    bool Used() const { return m_used; }
    int64_t LastSkip() const { return m_lastSkip; }
    // The effect's extension for planar blocks, asked once per effect (under m_lock); null when it has none.
    IZuVstEffect2* Planar()
    {
        if (!m_planarAsked) {
            m_planarAsked = true;
            if (FAILED(Guarded(
                    [&] { return m_effect->QueryInterface(IID_IZuVstEffect2, reinterpret_cast<void**>(&m_planar)); })))
                m_planar = nullptr;
        }
        return m_planar;
    }
    // Releases the extension before its effect goes (under m_lock).
    void DropPlanar()
    {
        if (m_planar) m_planar->Release();
        m_planar = nullptr;
        m_planarAsked = false;
    }
    std::pair<int64_t, int64_t> LastNonFinite() const { return m_nonFinite; }

    // Sets the effect up for a run (rate, block, sample type) and starts it; a reset stops it first.
    void Prepare(double rate, int32_t block, ZUSAMPLETYPE type, bool reset)
    {
        const bool same = m_started && rate == m_rate && block == m_block && type == m_type;
        if (same && !reset) return;
        Call("setting up the effect", [&] {
            HRESULT hr = S_OK;
            if (m_started) hr = m_effect->Stop(FALSE);
            m_started = false;
            if (SUCCEEDED(hr)) hr = m_effect->SetSampleRate(rate);
            if (SUCCEEDED(hr)) hr = m_effect->SetBlockSize(block);
            if (SUCCEEDED(hr)) hr = m_effect->SetSampleType(type);
            if (SUCCEEDED(hr)) hr = m_effect->Start(FALSE);
            if (SUCCEEDED(hr)) {
                m_started = true;
                m_rate = rate;
                m_block = block;
                m_type = type;
            }
            return hr;
        });
    }
    void Stop()
    {
        if (!m_started) return;
        m_started = false;
        Call("stopping the effect", [&] { return m_effect->Stop(FALSE); });
    }

    // The audio loop. `in` holds inFrames frames of inChannels channels at (frame, channel) element strides
    // fs/cs; `out` gets outFrames frames of outChannels at its own strides. The first `skip` output frames
    // of the plug-in are dropped (its delay), input beyond inFrames is silence. Blocks of `block` frames;
    // Ctrl-C is looked at between blocks.
    // With `reask`, the delay is asked again after the first block and a larger one is dropped instead (some
    // plug-ins know their delay only once they have processed), as the engine does.
    void Run(py::array in, int64_t inFrames, int64_t inFs, int64_t inCs, int32_t inChannels, py::array out,
             int64_t outFrames, int64_t outFs, int64_t outCs, int32_t outChannels, int64_t skip, int32_t block,
             bool reask, bool countNonFinite, bool sameChannels)
    {
        const size_t bytes = size_t(in.itemsize());
        const char* src = static_cast<const char*>(in.data());
        char* dst = static_cast<char*>(out.mutable_data());
        const bool directIn = inCs == 1 && inFs == inChannels;
        const bool directOut = outCs == 1 && outFs == outChannels;
        const bool floats = in.dtype().kind() == 'f';
        const size_t floatBytes = countNonFinite && floats ? bytes : 0; // integers have no NaN
        // float32 with each channel's samples side by side (channels first), the plug-in's channels the
        // audio's: its planar block takes them where they lie, not interleaved here and split again in the
        // server.
        const bool planar = sameChannels && floats && bytes == 4 && inFs == 1 && outFs == 1 && inChannels > 0 &&
                            inChannels <= kMaxPlanarChannels && outChannels <= kMaxPlanarChannels;
        const void* ins[kMaxPlanarChannels];
        void* outs[kMaxPlanarChannels];
        std::vector<char> inBuf, outBuf;
        int64_t total = skip + outFrames;
        m_lastSkip = skip;
        m_nonFinite = {0, 0};
        HRESULT hr = S_OK;
        m_interrupt.store(false);
        InterruptScope scope(&m_interrupt);
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> g(m_lock);
            hr = Usable();
            IZuVstEffect2* effect2 = planar && SUCCEEDED(hr) ? Planar() : nullptr;
            for (int64_t done = 0; SUCCEEDED(hr) && done < total && !m_interrupt.load();) {
                const int32_t frames = int32_t(std::min<int64_t>(block, total - done));
                const void* inPtr;
                const int64_t have = std::clamp<int64_t>(inFrames - done, 0, frames);
                if (effect2 && have == frames && done - skip >= 0 && done - skip + frames <= outFrames &&
                    !(reask && done == 0)) {
                    for (int32_t c = 0; c < inChannels; ++c) {
                        ins[c] = src + size_t(c * inCs + done) * bytes;
                        m_nonFinite.first += CountNonFinite(ins[c], frames, floatBytes);
                    }
                    for (int32_t c = 0; c < outChannels; ++c) outs[c] = dst + size_t(c * outCs + done - skip) * bytes;
                    hr = Guarded([&] {
                        return effect2->ProcessPlanar(ins, inChannels, outs, outChannels, frames, ZUSAMPLETYPE_FLOAT32,
                                                      nullptr, nullptr);
                    });
                    if (FAILED(hr)) break;
                    m_used = true;
                    for (int32_t c = 0; c < outChannels; ++c)
                        m_nonFinite.second += CountNonFinite(outs[c], frames, floatBytes);
                    done += frames;
                    continue;
                }
                if (directIn && have == frames) {
                    inPtr = src + size_t(done) * size_t(inChannels) * bytes;
                } else {
                    inBuf.resize(size_t(frames) * size_t(inChannels) * bytes);
                    // Past the input: silence.
                    std::memset(inBuf.data() + size_t(have) * size_t(inChannels) * bytes, 0,
                                size_t(frames - have) * size_t(inChannels) * bytes);
                    Gather(inBuf.data(), src + size_t(done * inFs) * bytes, have, inChannels, inFs, inCs, bytes);
                    inPtr = inBuf.data();
                }
                m_nonFinite.first += CountNonFinite(inPtr, have * inChannels, floatBytes);
                int64_t outFirst = done - skip; // output frame of this block's first frame
                void* outPtr;
                if (directOut && outFirst >= 0 && outFirst + frames <= outFrames && !(reask && done == 0)) {
                    outPtr = dst + size_t(outFirst) * size_t(outChannels) * bytes;
                } else {
                    outBuf.resize(size_t(frames) * size_t(outChannels) * bytes);
                    outPtr = outBuf.data();
                }
                hr = Guarded(
                    [&] { return m_effect->Process(inPtr, inChannels, outPtr, outChannels, frames, int32_t(bytes)); });
                if (FAILED(hr)) break;
                m_used = true;
                if (reask && done == 0) {
                    int32_t d = 0;
                    if (SUCCEEDED(Guarded([&] { return m_effect->GetInitialDelay(&d); })) && d > skip &&
                        d <= zuvst::engine::kMaxInitialDelay) {
                        skip = d;
                        total = skip + outFrames;
                        outFirst = done - skip;
                    }
                    m_lastSkip = skip;
                }
                if (outPtr == outBuf.data()) {
                    const int64_t first = std::max<int64_t>(0, -outFirst);
                    const int64_t last = std::min<int64_t>(frames, outFrames - outFirst);
                    if (last > first) {
                        const char* kept = outBuf.data() + size_t(first) * size_t(outChannels) * bytes;
                        Scatter(dst + size_t((outFirst + first) * outFs) * bytes, kept, last - first, outChannels,
                                outFs, outCs, bytes);
                        m_nonFinite.second += CountNonFinite(kept, (last - first) * outChannels, floatBytes);
                    }
                } else {
                    m_nonFinite.second += CountNonFinite(outPtr, int64_t(frames) * outChannels, floatBytes);
                }
                done += frames;
            }
        }
        if (FAILED(hr)) m_started = false; // the next run starts the effect again
        RaiseIfInterrupted();
        Check("processing", hr);
    }

    // The engine's options for Render and RenderChain from their Python arguments.
    static zuvst::engine::RenderOptions
    RenderOptionsOf(int32_t block, int32_t sampleType, bool tail, double tailSeconds, bool compensate, double runRate,
                    int32_t outChannels, std::vector<int32_t> inChannels, const py::bytes& midiPath,
                    const std::vector<std::pair<double, py::bytes>>& messages, uint32_t limit)
    {
        zuvst::engine::RenderOptions o;
        o.block = block;
        o.sampleType = sampleType;
        o.tail = tail;
        o.tailSeconds = tailSeconds;
        o.compensate = compensate;
        o.rate = runRate;
        o.outChannels = outChannels;
        o.inChannels = std::move(inChannels);
        o.midi = std::string(midiPath);
        o.midiMessages.reserve(messages.size());
        for (const auto& [at, bytes] : messages) {
            const std::string b(bytes);
            o.midiMessages.push_back({at, std::vector<uint8_t>(b.begin(), b.end())});
        }
        o.timeoutMs = limit;
        o.pythonWords = true;
        return o;
    }

    // (frames, channels) doubles as the engine's input: the array is held for the call, read in place.
    static zuvst::engine::Audio AudioView(const py::array_t<double, py::array::c_style | py::array::forcecast>& in,
                                          double rate)
    {
        zuvst::engine::Audio input;
        input.channels = int32_t(in.ndim() == 2 ? in.shape(1) : 1);
        input.rate = rate;
        input.view = in.data();
        input.viewFrames = input.channels > 0 ? int64_t(in.size()) / input.channels : 0;
        return input;
    }

    // Audio through the engine's rules (channels, delay, tail, rates), as the command line renders a file:
    // `in` is (frames, channels) doubles, C order. Returns (output doubles (frames, channels), delay, summary,
    // warnings).
    // MIDI goes with it: midiPath a standard MIDI file (b"" none), or messages as (seconds, bytes); `in` of
    // no channels is no audio (an instrument), rendered for `seconds` (< 0: the MIDI and the tail).
    py::tuple Render(py::array_t<double, py::array::c_style | py::array::forcecast> in, double rate, int32_t block,
                     int32_t sampleType, bool tail, double tailSeconds, bool compensate, double runRate,
                     int32_t outChannels, std::vector<int32_t> inChannels, py::bytes midiPath,
                     const std::vector<std::pair<double, py::bytes>>& messages, double seconds)
    {
        zuvst::engine::RenderOptions o = RenderOptionsOf(block, sampleType, tail, tailSeconds, compensate, runRate,
                                                         outChannels, std::move(inChannels), midiPath, messages,
                                                         m_limit);
        o.seconds = seconds;
        const zuvst::engine::Audio input = AudioView(in, rate);
        zuvst::engine::Audio output;
        zuvst::engine::RenderResult r;
        const HRESULT hr = RunEngine([&](IZuVstEffect* effect) {
            r = zuvst::engine::RenderAudio(effect, o, input, nullptr, &output, &m_interrupt);
            if (r.outcome == zuvst::engine::Outcome::Cancelled) return S_OK; // Ctrl-C: raised by RunEngine
            return r.outcome == zuvst::engine::Outcome::Ok ? S_OK : FAILED(r.status) ? r.status : E_FAIL;
        });
        if (FAILED(hr) && r.outcome == zuvst::engine::Outcome::Failed && hr == E_INVALIDARG && !r.message.empty())
            throw py::value_error(r.message); // the request itself (channels, rates, block) is refused
        // What was being done (where the plug-in faulted included); the status's words come with the error.
        Check(!r.doing.empty() ? r.doing.c_str() : r.message.empty() ? "processing" : r.message.c_str(), hr);
        return Result(&output, r);
    }

    // Audio through a chain of effects in one pass (zuvst.Chain), with the engine's rules as Render; channels
    // is the policy ("" the rules). failed[0] is set to the link whose plug-in failed (0 when none did).
    static py::tuple RenderChain(const std::vector<Effect*>& effects,
                                 py::array_t<double, py::array::c_style | py::array::forcecast> in, double rate,
                                 int32_t block, int32_t sampleType, bool tail, double tailSeconds, bool compensate,
                                 double runRate, int32_t outChannels, std::vector<int32_t> inChannels,
                                 const std::string& channels, py::bytes midiPath,
                                 const std::vector<std::pair<double, py::bytes>>& messages,
                                 const std::vector<std::pair<std::string, int32_t>>& plugins, py::list failed)
    {
        if (effects.empty() || plugins.size() != effects.size()) throw py::value_error("a chain of no plug-ins");
        for (size_t k = 0; k < effects.size(); ++k)
            if (std::count(effects.begin(), effects.end(), effects[k]) > 1)
                throw py::value_error("a plug-in appears twice in the chain: load it twice");
        zuvst::engine::RenderOptions o = RenderOptionsOf(block, sampleType, tail, tailSeconds, compensate, runRate,
                                                         outChannels, std::move(inChannels), midiPath, messages,
                                                         effects[0]->m_limit);
        o.channels = channels;
        o.then.resize(effects.size() - 1);
        const zuvst::engine::Audio input = AudioView(in, rate);
        zuvst::engine::Audio output;
        Effect* first = effects[0];
        first->m_interrupt.store(false);
        zuvst::engine::RenderResult r;
        HRESULT hr = S_OK;
        size_t failing = 0;
        {
            InterruptScope scope(&first->m_interrupt);
            py::gil_scoped_release nogil;
            // Every effect's lock, always taken in one order.
            std::vector<Effect*> order = effects;
            std::sort(order.begin(), order.end(), std::less<Effect*>());
            std::vector<std::unique_lock<std::mutex>> locks;
            for (Effect* e : order) locks.emplace_back(e->m_lock);
            for (size_t k = 0; k < effects.size() && SUCCEEDED(hr); ++k)
                if (FAILED(hr = effects[k]->Usable())) failing = k;
            if (SUCCEEDED(hr)) {
                std::deque<Timed> timed;
                std::vector<IZuVstEffect*> list;
                for (Effect* e : effects) list.push_back(&timed.emplace_back(e));
                // A policy's further instances: the plug-in loaded again through its own server's factory.
                const auto more = [&](size_t k, IZuVstEffect** effect) {
                    Effect* e = effects[k];
                    const std::u16string wide = Widen(plugins.at(k).first);
                    IZuVstEffect* fx = nullptr;
                    const HRESULT made = e->Guarded([&] {
                        return e->m_factory->CreateEffect(wide.c_str(), plugins.at(k).second, IID_IZuVstEffect,
                                                          reinterpret_cast<void**>(&fx));
                    });
                    if (FAILED(made)) return made;
                    *effect = new Timed(e, fx);
                    return S_OK;
                };
                r = zuvst::engine::RenderChainAudio(list, more, o, input, nullptr, &output, &first->m_interrupt);
                for (Effect* e : effects) {
                    e->m_used = true;
                    e->m_started = false;
                }
                hr = r.outcome == zuvst::engine::Outcome::Ok || r.outcome == zuvst::engine::Outcome::Cancelled ? S_OK
                     : FAILED(r.status) ? r.status
                                        : E_FAIL;
                failing = r.link >= 0 ? size_t(r.link) : 0;
            }
        }
        first->RaiseIfInterrupted();
        failed[0] = failing;
        if (FAILED(hr) && r.outcome == zuvst::engine::Outcome::Failed && hr == E_INVALIDARG && !r.message.empty())
            throw py::value_error(r.message);
        effects[failing]->Check(!r.doing.empty()    ? r.doing.c_str()
                                : r.message.empty() ? "processing"
                                                    : r.message.c_str(),
                                hr);
        return Result(&output, r);
    }

    // What a render gives Python: (output doubles (frames, channels), delay, summary, warnings).
    static py::tuple Result(zuvst::engine::Audio* out, const zuvst::engine::RenderResult& r)
    {
        zuvst::engine::Audio& output = *out;
        const py::ssize_t channels = output.channels, frames = output.Frames();
        py::array_t<double> result;
        if (frames * channels > 0) {
            // The array takes the engine's buffer as it is: no copy of the whole output.
            auto* samples = new std::vector<double>(std::move(output.samples));
            py::capsule owner(samples, [](void* p) { delete static_cast<std::vector<double>*>(p); });
            result = py::array_t<double>({frames, channels}, samples->data(), owner);
        } else {
            result = py::array_t<double>({frames, channels});
        }
        py::list warnings;
        for (const std::string& w : r.warnings) warnings.append(w);
        return py::make_tuple(result, r.delay, r.summary, warnings);
    }

    // A file through the effect as `zuvst process` renders one (o: the command line's options by Python's
    // names). Returns (summary, warnings); a file that cannot be read or written raises OSError.
    py::tuple RenderFile(const std::string& input, const std::string& output, const py::dict& o)
    {
        zuvst::engine::RenderOptions r;
        r.block = o["block"].cast<int32_t>();
        r.sampleType = o["sample_type"].cast<int32_t>();
        r.tail = o["tail"].cast<bool>();
        r.tailSeconds = o["tail_seconds"].cast<double>();
        r.compensate = o["compensate"].cast<bool>();
        r.rate = o["rate"].cast<double>();
        r.outRate = o["out_rate"].cast<double>();
        r.outChannels = o["out_channels"].cast<int32_t>();
        r.inChannels = o["in_channels"].cast<std::vector<int32_t>>();
        r.format = o["format"].cast<std::string>();
        r.acceptTruncated = o["accept_truncated"].cast<bool>();
        std::tie(r.encoding.bitrate, r.encoding.quality,
                 r.encoding.dither) = o["encoding"].cast<std::tuple<int32_t, double, int32_t>>();
        r.timeoutMs = m_limit;
        r.pythonWords = true;
        zuvst::engine::RenderResult result;
        // No server for the engine's watch to end (process id 0): the limit is RunEngine's.
        const HRESULT hr = RunEngine([&](IZuVstEffect* effect) {
            result = zuvst::engine::RenderEffectFile(effect, 0, r, input, output, {}, &m_interrupt);
            return result.outcome == zuvst::engine::Outcome::Ok ? S_OK : result.status;
        });
        if (SUCCEEDED(hr) && result.outcome != zuvst::engine::Outcome::Ok) {
            // A file, a format or a request refused, with no status from the plug-in.
            PyErr_SetString(PyExc_OSError, result.message.c_str());
            throw py::error_already_set();
        }
        Check(!result.doing.empty() ? result.doing.c_str() : "processing", hr);
        py::list warnings;
        for (const std::string& w : result.warnings) warnings.append(w);
        return py::make_tuple(result.summary, warnings);
    }

    // One engine call on this effect: the interpreter lock released, every call the engine makes under the
    // plug-in's limit (Timed), Ctrl-C's flag cleared first and raised after. The engine stops the effect when
    // it is done.
    template <class Render> HRESULT RunEngine(Render&& render)
    {
        m_interrupt.store(false);
        InterruptScope scope(&m_interrupt);
        HRESULT hr;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> g(m_lock);
            hr = Usable();
            if (SUCCEEDED(hr)) {
                Timed timed(this);
                hr = render(static_cast<IZuVstEffect*>(&timed));
                m_used = true;
                m_started = false;
            }
        }
        RaiseIfInterrupted();
        return hr;
    }

    void RaiseIfInterrupted()
    {
        if (!m_interrupt.load()) return;
        m_interrupt.store(false);
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }

private:
    // A Windows plug-in runs in a Windows server of its own (the shared server is the Linux one); asked to run
    // in this process it is refused in words.
    void ChooseServer(const std::u16string& wide, const std::string& path)
    {
        ZUVSTEXECUTABLEINFO file {};
        ZuGetFileExecutableInfo(wide.c_str(), &file);
        if (file.runs != ZUVST_RUNS_WINDOWS) return;
        if (m_mode == kInProcess)
            throw py::value_error(path + " is " + file.text +
                                  ", which runs in the Windows server only (under Wine), not in this process");
        m_mode = kPrivate;
    }

    HRESULT Connect(const std::u16string& path)
    {
        if (m_mode == kPrivate)
            return StartPrivateServerFor(path.c_str(), IID_IZuVstEffectFactory, reinterpret_cast<void**>(&m_factory),
                                         u"zuvst", u"zuvst for Python", &m_pid);
        return ConnectEffectFactory(m_mode == kInProcess, IID_IZuVstEffectFactory, reinterpret_cast<void**>(&m_factory),
                                    u"zuvst", u"zuvst for Python", &m_pid);
    }

    HRESULT Usable()
    {
        if (m_closed || !m_effect) return ZU_E_NOTINITIALIZED;
        if (m_lost) return RPC_E_DISCONNECTED;
        if (getpid() != m_owner) return RPC_E_DISCONNECTED;
        return S_OK;
    }

    // A call under the time limit (the library's, per call into the server, and the watchdog's a little
    // after it, which also ends the server of a call that Ctrl-C does not bring back within a second).
    template <class F> HRESULT Guarded(F f)
    {
        const bool remote = m_mode != kInProcess;
        const uint32_t limit = remote ? m_limit : kNoLimit;
        const uint32_t before = GetCallTimeLimit();
        SetCallTimeLimit(limit);
        uint64_t armed = 0;
        if (remote) armed = Watchdog::Instance().Arm(m_pid, limit, m_mode == kPrivate, &m_timedOut, &m_interrupt);
        HRESULT hr = f();
        if (armed) Watchdog::Instance().Disarm(armed);
        SetCallTimeLimit(before);
        if (hr == RPC_E_TIMEOUT || (m_timedOut.load() && FAILED(hr))) {
            m_timedOut.store(true);
            m_lost = true;
        }
        if (hr == RPC_E_DISCONNECTED) m_lost = true;
        return hr;
    }

    // The effect as the engine sees it: every call goes through Guarded, so the time limit and Ctrl-C hold
    // for each call the engine makes. Lives on the stack for one render; its reference count is not used.
    // It answers the extension (the engine's MIDI) when the effect does.
    class Timed final : public IZuVstEffect2 {
    public:
        explicit Timed(Effect* owner) : m_owner(owner), m_fx(owner->m_effect) {}
        // A further instance of the owner's plug-in (a chain's channel policy), released with this.
        Timed(Effect* owner, IZuVstEffect* fx) : m_owner(owner), m_fx(fx), m_owns(true) {}
        ~Timed()
        {
            if (!m_fx2 && !m_owns) return;
            m_owner->Guarded([&] {
                if (m_fx2) m_fx2->Release();
                if (m_owns) m_fx->Release();
                return S_OK;
            });
        }
        HRESULT QueryInterface(REFIID riid, void** ppv) override
        {
            if (!ppv) return E_POINTER;
            *ppv = nullptr;
            if (riid == IID_IUnknown || riid == IID_IZuVstEffect) {
                *ppv = static_cast<IZuVstEffect*>(this);
                return S_OK;
            }
            if (riid == IID_IZuVstEffect2) {
                if (!m_fx2) {
                    const HRESULT hr = m_owner->Guarded(
                        [&] { return m_fx->QueryInterface(IID_IZuVstEffect2, reinterpret_cast<void**>(&m_fx2)); });
                    if (FAILED(hr)) {
                        m_fx2 = nullptr;
                        return hr;
                    }
                }
                *ppv = static_cast<IZuVstEffect2*>(this);
                return S_OK;
            }
            return E_NOINTERFACE;
        }
        ULONG AddRef() override { return 2; }
        ULONG Release() override
        {
            if (!m_owns) return 1;
            delete this;
            return 0;
        }
#define ZU_FORWARD(call) return m_owner->Guarded([&] { return m_fx->call; })
        HRESULT GetEffectName(WCHAR* t, int32_t c) override { ZU_FORWARD(GetEffectName(t, c)); }
        HRESULT GetVendorString(WCHAR* t, int32_t c) override { ZU_FORWARD(GetVendorString(t, c)); }
        HRESULT GetProductString(WCHAR* t, int32_t c) override { ZU_FORWARD(GetProductString(t, c)); }
        HRESULT GetInfo(ZUVSTEFFECTINFO* i) override { ZU_FORWARD(GetInfo(i)); }
        HRESULT ShellGetNextPlugin(int32_t* id, WCHAR* n, int32_t c) override
        {
            ZU_FORWARD(ShellGetNextPlugin(id, n, c));
        }
        HRESULT SetMaster(IUnknown* m) override { ZU_FORWARD(SetMaster(m)); }
        HRESULT Idle() override { ZU_FORWARD(Idle()); }
        HRESULT Stop(BOOL s) override { ZU_FORWARD(Stop(s)); }
        HRESULT Start(BOOL f) override { ZU_FORWARD(Start(f)); }
        HRESULT SetSampleRate(double r) override { ZU_FORWARD(SetSampleRate(r)); }
        HRESULT SetSampleType(ZUSAMPLETYPE t) override { ZU_FORWARD(SetSampleType(t)); }
        HRESULT SetBlockSize(int32_t s) override { ZU_FORWARD(SetBlockSize(s)); }
        HRESULT GetParameterProperties(int32_t i, ZUVSTPARAMPROPS* p) override
        {
            ZU_FORWARD(GetParameterProperties(i, p));
        }
        HRESULT GetParameterName(int32_t i, WCHAR* t, int32_t c) override { ZU_FORWARD(GetParameterName(i, t, c)); }
        HRESULT GetParameterDisplay(int32_t i, WCHAR* t, int32_t c) override
        {
            ZU_FORWARD(GetParameterDisplay(i, t, c));
        }
        HRESULT GetParameterLabel(int32_t i, WCHAR* t, int32_t c) override { ZU_FORWARD(GetParameterLabel(i, t, c)); }
        HRESULT GetParameter(int32_t i, float* v) override { ZU_FORWARD(GetParameter(i, v)); }
        HRESULT SetParameter(int32_t i, float v) override { ZU_FORWARD(SetParameter(i, v)); }
        HRESULT GetInitialDelay(int32_t* d) override { ZU_FORWARD(GetInitialDelay(d)); }
        HRESULT GetTailSize(int32_t* t) override { ZU_FORWARD(GetTailSize(t)); }
        HRESULT Process(const void* in, int32_t ic, void* out, int32_t oc, int32_t f, int32_t b) override
        {
            ZU_FORWARD(Process(in, ic, out, oc, f, b));
        }
        HRESULT Reserved(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                         uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                         uint32_t, uint32_t, uint32_t) override
        {
            return E_NOTIMPL;
        }
        HRESULT GetProgram(int32_t* p) override { ZU_FORWARD(GetProgram(p)); }
        HRESULT SetProgram(int32_t p) override { ZU_FORWARD(SetProgram(p)); }
        HRESULT GetProgramName(int32_t i, WCHAR* t, int32_t c) override { ZU_FORWARD(GetProgramName(i, t, c)); }
        HRESULT SetProgramName(const WCHAR* t) override { ZU_FORWARD(SetProgramName(t)); }
        HRESULT SaveProgram(IStream* s, uint32_t* w) override { ZU_FORWARD(SaveProgram(s, w)); }
        HRESULT LoadProgram(IStream* s) override { ZU_FORWARD(LoadProgram(s)); }
        HRESULT SaveBank(IStream* s, uint32_t* w) override { ZU_FORWARD(SaveBank(s, w)); }
        HRESULT LoadBank(IStream* s, int32_t p) override { ZU_FORWARD(LoadBank(s, p)); }
        HRESULT EditorOpen(ZUWINDOW p, ZURECT* r) override { ZU_FORWARD(EditorOpen(p, r)); }
        HRESULT EditorIdle() override { ZU_FORWARD(EditorIdle()); }
        HRESULT EditorClose() override { ZU_FORWARD(EditorClose()); }
#undef ZU_FORWARD
        // The extension's slots, on the effect's extension (asked for above).
#define ZU_FORWARD2(call) return m_fx2 ? m_owner->Guarded([&] { return m_fx2->call; }) : E_NOINTERFACE
        HRESULT ProcessEvents(const void* in, int32_t ic, void* out, int32_t oc, int32_t f, int32_t b,
                              const ZUVSTEVENTLIST* e, ZUVSTEVENTBUFFER* eo) override
        {
            ZU_FORWARD2(ProcessEvents(in, ic, out, oc, f, b, e, eo));
        }
        HRESULT ProcessPlanar(const void* const* in, int32_t ic, void* const* out, int32_t oc, int32_t f,
                              ZUSAMPLETYPE t, const ZUVSTEVENTLIST* e, ZUVSTEVENTBUFFER* eo) override
        {
            ZU_FORWARD2(ProcessPlanar(in, ic, out, oc, f, t, e, eo));
        }
        HRESULT GetChunk(BOOL b, IStream* s, uint32_t* n) override { ZU_FORWARD2(GetChunk(b, s, n)); }
        HRESULT SetChunk(BOOL b, IStream* s, uint32_t n) override { ZU_FORWARD2(SetChunk(b, s, n)); }
        HRESULT CanDo(const WCHAR* w, int32_t* a) override { ZU_FORWARD2(CanDo(w, a)); }
        HRESULT SetBypass(BOOL b) override { ZU_FORWARD2(SetBypass(b)); }
        HRESULT GetSpeakerArrangement(ZUVSTSPEAKERS* i, ZUVSTSPEAKERS* o) override
        {
            ZU_FORWARD2(GetSpeakerArrangement(i, o));
        }
        HRESULT SetSpeakerArrangement(const ZUVSTSPEAKERS* i, const ZUVSTSPEAKERS* o) override
        {
            ZU_FORWARD2(SetSpeakerArrangement(i, o));
        }
        HRESULT SetProcessPrecision(ZUSAMPLETYPE t) override { ZU_FORWARD2(SetProcessPrecision(t)); }
        HRESULT SetActive(BOOL a) override { ZU_FORWARD2(SetActive(a)); }
        HRESULT SetProcessing(BOOL p) override { ZU_FORWARD2(SetProcessing(p)); }
        HRESULT StringToParameter(int32_t i, const WCHAR* t) override { ZU_FORWARD2(StringToParameter(i, t)); }
        HRESULT CanBeAutomated(int32_t i) override { ZU_FORWARD2(CanBeAutomated(i)); }
        HRESULT BeginSetProgram() override { ZU_FORWARD2(BeginSetProgram()); }
        HRESULT EndSetProgram() override { ZU_FORWARD2(EndSetProgram()); }
        HRESULT GetCategory(int32_t* c, int32_t* v) override { ZU_FORWARD2(GetCategory(c, v)); }
        HRESULT GetMidiProgramName(int32_t c, ZUVSTMIDIPROGRAM* p, int32_t* n) override
        {
            ZU_FORWARD2(GetMidiProgramName(c, p, n));
        }
        HRESULT GetMidiKeyName(int32_t c, int32_t p, int32_t k, WCHAR* t, int32_t n) override
        {
            ZU_FORWARD2(GetMidiKeyName(c, p, k, t, n));
        }
        HRESULT VendorSpecific(int32_t i, int64_t v, float o, const void* in, uint32_t ib, void* out, uint32_t oc,
                               uint32_t* ob, int64_t* r) override
        {
            ZU_FORWARD2(VendorSpecific(i, v, o, in, ib, out, oc, ob, r));
        }
#undef ZU_FORWARD2

    private:
        Effect* m_owner;
        IZuVstEffect* m_fx;
        IZuVstEffect2* m_fx2 = nullptr;
        bool m_owns = false;
    };

    // How the server ended, once its end is recorded (it arrives just after the connection breaks).
    ZUVSTSERVEREND ServerEnd(HRESULT hr)
    {
        ZUVSTSERVEREND end {};
        if (hr != RPC_E_DISCONNECTED && hr != RPC_E_TIMEOUT) return end;
        for (int waited = 0; waited < 1000; waited += 10) {
            if (m_mode == kPrivate) {
                if (GetServerEnd(m_pid, &end) != S_OK) break;
            } else if (GetLastServerEnd(&end) != S_OK) {
                break;
            }
            if (end.state != ZUVST_SERVER_RUNNING) break;
            usleep(10000);
        }
        return end;
    }

public:
    Effect() = default;

private:
    pid_t m_owner = 0;
    int m_mode = kShared;
    uint32_t m_limit = kNoLimit;
    uint32_t m_pid = 0;
    IZuVstEffectFactory* m_factory = nullptr;
    IZuVstEffect* m_effect = nullptr;
    IZuVstEffect2* m_planar = nullptr; // m_effect's extension, once asked (Planar)
    bool m_planarAsked = false;
    std::mutex m_lock;
    bool m_closed = false;
    bool m_lost = false;
    std::atomic<bool> m_timedOut {false};
    std::atomic<bool> m_interrupt {false};
    bool m_started = false;
    bool m_used = false;                     // audio went through the current instance
    int64_t m_lastSkip = 0;                  // the delay the last run dropped
    std::pair<int64_t, int64_t> m_nonFinite; // NaN and infinite samples of the last run: read, written
    double m_rate = 0;
    int32_t m_block = 0;
    ZUSAMPLETYPE m_type = 0;
};

PyObject* g_makeError = nullptr; // zuvst._errors.make, set by the Python half (kept for good)

std::string Bytes(const py::handle& h) { return std::string(py::bytes(py::reinterpret_borrow<py::object>(h))); }

// The batch of the command line: options as a dict (paths as bytes), progress as a callable of a dict (or
// None), called from the workers with the interpreter lock taken for it. Ctrl-C cancels the batch cleanly.
py::dict RunBatchFromPython(py::dict o, py::object progress)
{
    namespace en = zuvst::engine;
    en::BatchOptions b;
    en::RenderOptions& r = b.render;
    r.plugin = Bytes(o["plugin"]);
    r.uniqueId = o["unique_id"].cast<int32_t>();
    r.block = o["block"].cast<int32_t>();
    r.sampleType = o["sample_type"].cast<int32_t>();
    r.rate = o["rate"].cast<double>();
    r.outRate = o["out_rate"].cast<double>();
    r.params = o["params"].cast<std::vector<std::pair<int32_t, float>>>();
    r.program = o["program"].cast<int32_t>();
    r.load = Bytes(o["preset"]);
    r.bank = o["bank"].cast<bool>();
    r.tail = o["tail"].cast<bool>();
    r.tailSeconds = o["tail_seconds"].cast<double>();
    r.compensate = o["compensate"].cast<bool>();
    r.outChannels = o["out_channels"].cast<int32_t>();
    r.inChannels = o["in_channels"].cast<std::vector<int32_t>>();
    r.sidechain = Bytes(o["sidechain"]);
    r.format = o["format"].cast<std::string>();
    r.timeoutMs = o["timeout_ms"].cast<uint32_t>();
    r.acceptTruncated = o["accept_truncated"].cast<bool>();
    std::tie(r.encoding.bitrate, r.encoding.quality,
             r.encoding.dither) = o["encoding"].cast<std::tuple<int32_t, double, int32_t>>();
    r.pythonWords = true;
    for (const py::handle& input : o["inputs"]) b.inputs.push_back(Bytes(input));
    b.outputDir = Bytes(o["output_dir"]);
    b.jobs = o["jobs"].cast<int32_t>();
    b.retries = o["retries"].cast<int32_t>();
    b.skipExisting = o["skip_existing"].cast<bool>();
    b.inProcess = o["in_process"].cast<bool>();
    b.report = Bytes(o["report"]);

    std::atomic<bool> cancel {false};
    std::mutex errorLock;
    py::object callbackError;
    auto onProgress = [&](const en::BatchProgress& p) {
        if (progress.is_none()) return;
        py::gil_scoped_acquire gil;
        try {
            py::dict d;
            d["total"] = p.total;
            d["done"] = p.done;
            d["failed"] = p.failed;
            d["skipped"] = p.skipped;
            d["audio_seconds"] = p.audioSeconds;
            d["elapsed"] = p.elapsed;
            d["eta"] = p.etaSeconds < 0 ? py::object(py::none()) : py::object(py::float_(p.etaSeconds));
            if (p.last) {
                d["input"] = py::bytes(p.last->input);
                d["result"] = en::OutcomeName(p.last->outcome);
                d["reason"] = p.last->reason;
            }
            progress(d);
        } catch (py::error_already_set& e) {
            std::lock_guard<std::mutex> g(errorLock);
            if (!callbackError) callbackError = e.value();
            cancel.store(true);
        }
    };
    en::BatchResult result;
    {
        InterruptScope scope(&cancel);
        py::gil_scoped_release nogil;
        result = en::RunBatch(b, onProgress, &cancel);
    }
    if (callbackError) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(callbackError.ptr())), callbackError.ptr());
        throw py::error_already_set();
    }
    if (result.cancelled) {
        // Ctrl-C stopped the batch, every worker's output cleaned up: the interpreter's handler raises (or
        // whatever it was made to do); a handler that raised nothing (SIGINT ignored, a handler of the
        // program's own) still gets KeyboardInterrupt, not a cancelled report taken for a result.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    py::list files;
    for (const en::FileResult& f : result.files) {
        py::dict d;
        d["input"] = py::bytes(f.input);
        d["output"] = py::bytes(f.output);
        d["result"] = en::OutcomeName(f.outcome);
        d["reason"] = f.reason;
        d["seconds"] = f.seconds;
        d["audio_seconds"] = f.audioSeconds;
        d["attempts"] = f.attempts;
        files.append(d);
    }
    py::dict d;
    d["files"] = files;
    d["ok"] = result.ok;
    d["failed"] = result.failed;
    d["skipped"] = result.skipped;
    d["cancelled"] = result.cancelled;
    d["stopped"] = result.stopped;
    d["error"] = result.error;
    d["report_error"] = result.reportError;
    return d;
}

} // namespace

void BindFiles(py::module_& m); // _zuvst_files.cpp

PYBIND11_MODULE(_zuvst, m)
{
    BindFiles(m);
    m.doc() = "The compiled half of zuvst; use the zuvst package.";
    m.def("_set_error_factory", [](py::object f) {
        Py_XDECREF(g_makeError);
        g_makeError = f.inc_ref().ptr();
    });
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const CallFailed& e) {
            if (!g_makeError) {
                PyErr_SetString(PyExc_RuntimeError, e.what.c_str());
                return;
            }
            py::object error = py::reinterpret_borrow<py::object>(g_makeError)(
                e.what, uint32_t(e.status), Words(e.status), e.timedOut, Effect::EndDict(e.end));
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        }
    });
    m.attr("NO_LIMIT") = kNoLimit;
    m.attr("MAX_INITIAL_DELAY") = zuvst::engine::kMaxInitialDelay;
    m.attr("MAX_REPORTED_TAIL_SECONDS") = zuvst::engine::kMaxReportedTailSeconds;
    m.def("find_param", [](const std::vector<std::string>& names, const std::string& key) {
        std::string why;
        const int32_t index = zuvst::engine::FindParameterName(names, key, &why);
        if (index < 0) throw py::key_error(why);
        return index;
    });
    m.def("describe_status", [](uint32_t status) { return Words(HRESULT(status)); });
    m.def("run_batch", &RunBatchFromPython, py::arg("options"), py::arg("progress"));
    m.def("probe", &Effect::Probe, py::arg("path"), py::arg("unique_id"), py::arg("limit_ms"), py::arg("in_process"),
          py::arg("group") = 0);
    m.def(
        "end_probes", [](uint64_t group) { EndProbes(group); }, py::arg("group"),
        py::call_guard<py::gil_scoped_release>());

    // The scan cache the command line keeps (results as the command line's JSON text, keyed by canonical path).
    py::class_<zuvst::engine::ScanCache>(m, "ScanCache")
        .def(py::init([](py::object file) {
                 return file.is_none() ? zuvst::engine::ScanCache() : zuvst::engine::ScanCache(Bytes(file));
             }),
             py::arg("file") = py::none())
        .def_static("default_path", [] { return py::bytes(zuvst::engine::ScanCache::DefaultPath()); })
        .def("load",
             [](zuvst::engine::ScanCache& c) {
                 std::string setAside;
                 {
                     py::gil_scoped_release nogil;
                     setAside = c.Load();
                 }
                 return setAside.empty() ? py::object(py::none()) : py::object(py::str(setAside));
             })
        .def("find",
             [](const zuvst::engine::ScanCache& c, py::bytes path) -> py::object {
                 std::string result;
                 if (!c.Find(std::string(path), &result)) return py::none();
                 return py::bytes(result);
             })
        .def("put", [](zuvst::engine::ScanCache& c, py::bytes path, py::bytes result) { c.Put(path, result); })
        .def("save", [](zuvst::engine::ScanCache& c) {
            std::string error;
            bool ok;
            {
                py::gil_scoped_release nogil;
                ok = c.Save(&error);
            }
            return ok ? py::object(py::none()) : py::object(py::str(error));
        });

    py::class_<Effect>(m, "Effect")
        .def_static("open", &Effect::Open, py::arg("path"), py::arg("unique_id"), py::arg("mode"), py::arg("limit_ms"))
        .def("close",
             [](Effect& e) {
                 py::gil_scoped_release nogil;
                 e.Close();
             })
        .def("abandon", &Effect::Abandon)
        .def_property("limit_ms", &Effect::Limit, &Effect::SetLimit)
        .def_property_readonly("server_pid", &Effect::ServerPid)
        .def_property_readonly("mode", &Effect::GetMode)
        .def_property_readonly("lost", &Effect::Lost)
        .def("name", [](Effect& e) { return e.Text("reading the name", &IZuVstEffect::GetEffectName); })
        .def("vendor", [](Effect& e) { return e.Text("reading the vendor", &IZuVstEffect::GetVendorString); })
        .def("product", [](Effect& e) { return e.Text("reading the product", &IZuVstEffect::GetProductString); })
        .def("info", &Effect::Info)
        .def("param_text", &Effect::ParamText)
        .def("param_list", &Effect::ParamList)
        .def("param_props", &Effect::ParamProps)
        .def("get_param", &Effect::GetParam)
        .def("set_param", &Effect::SetParam)
        .def("set_param_text", &Effect::SetParamText)
        .def("param_range", &Effect::ParamRange)
        .def("get_program", &Effect::GetProgram)
        .def("set_program", &Effect::SetProgram)
        .def("program_name", &Effect::ProgramName)
        .def("set_program_name", &Effect::SetProgramName)
        .def("latency", &Effect::Latency)
        .def("tail", &Effect::Tail)
        .def("save", &Effect::Save)
        .def("load",
             [](Effect& e, py::bytes data, bool bank, int32_t program) { e.Load(std::string(data), bank, program); })
        .def("renew", &Effect::Renew)
        .def_property_readonly("used", &Effect::Used)
        .def_property_readonly("last_skip", [](const Effect& e) { return e.LastSkip(); })
        .def_property_readonly("last_non_finite", [](const Effect& e) { return e.LastNonFinite(); })
        .def("prepare", &Effect::Prepare)
        .def("stop", &Effect::Stop)
        .def("run", &Effect::Run)
        .def("render", &Effect::Render)
        .def_static("render_chain", &Effect::RenderChain)
        .def("render_file", &Effect::RenderFile);
}
