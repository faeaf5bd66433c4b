// The compiled half of the Python package: one loaded plug-in (its factory, effect and server), calls that
// release the interpreter lock while they wait, a time limit on every call and the audio loop over numpy
// buffers. The Python half (python/zuvst) builds the public API on it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <zuvst/launcher.h>
#include <zuvst/streams.h>
#include <zuvst/support.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;

// Routines of the library that a given build may not have yet: the package falls back when they are missing.
#pragma weak StartPrivateServer
#pragma weak ReleasePrivateServer
#pragma weak EndPrivateServer
#pragma weak GetServerEnd
#pragma weak DescribeStatus

namespace {

using Clock = std::chrono::steady_clock;

enum Mode : int { kInProcess = 0, kShared = 1, kPrivate = 2 };
constexpr uint32_t kNoLimit = ZUVST_NO_TIME_LIMIT;

std::u16string Widen(const std::string& s)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xFFFD;
        const size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        if (i + len <= s.size()) {
            cp = len == 1 ? b : b & (0x7F >> len);
            for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        i += len;
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Narrow(const char16_t* s, size_t max)
{
    std::string out;
    for (size_t i = 0; i < max && s[i]; ++i) {
        uint32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < max && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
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
    if (&DescribeStatus) {
        char text[256] = {};
        DescribeStatus(hr, text, sizeof(text));
        return text;
    }
    switch (uint32_t(hr)) {
    case 0x80010108u: return "the server process is gone";
    case 0x8001011Fu: return "the call passed its time limit";
    case 0x80070057u: return "an argument is not valid";
    case 0x80070002u: return "the file was not found";
    case 0x8007007Eu: return "the plug-in file could not be loaded";
    case 0x8007007Fu: return "the file has no plug-in entry point";
    case 0x800700C1u: return "the file is not a plug-in library of this machine";
    case 0x8004E00Bu: return "the preset does not fit this plug-in";
    case 0x8004E00Cu: return "the plug-in did not answer in time";
    case 0x8004E017u: return "the plug-in faulted";
    case 0x8004E01Bu: return "the plug-in is not initialised";
    case 0x80004001u: return "not implemented";
    case 0x8000FFFFu: return "unexpected data";
    default: return {};
    }
}

// Ends overdue calls' servers: a backstop for the library's own per-call limit, a little after it.
class Watchdog {
public:
    static Watchdog& Instance()
    {
        static Watchdog* dog = new Watchdog; // never destroyed: its thread may outlive static destructors
        return *dog;
    }
    uint64_t Arm(uint32_t pid, uint32_t limitMs, bool privateServer, std::atomic<bool>* fired)
    {
        std::lock_guard<std::mutex> g(m_lock);
        StartIfNeeded();
        const uint64_t id = ++m_next;
        m_armed[id] = Entry {Clock::now() + std::chrono::milliseconds(limitMs) + kGrace, pid, privateServer, fired};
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
    };
    void StartIfNeeded()
    {
        if (m_started && m_owner == getpid()) return;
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
            for (auto it = m_armed.begin(); it != m_armed.end();) {
                if (it->second.deadline <= Clock::now()) {
                    it->second.fired->store(true);
                    if (it->second.privateServer && &EndPrivateServer)
                        EndPrivateServer(it->second.pid);
                    else if (it->second.pid)
                        ::kill(pid_t(it->second.pid), SIGKILL);
                    it = m_armed.erase(it);
                } else {
                    next = std::min(next, it->second.deadline);
                    ++it;
                }
            }
            m_wake.wait_until(g, next);
        }
    }
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::map<uint64_t, Entry> m_armed;
    uint64_t m_next = 0;
    bool m_started = false;
    pid_t m_owner = 0;
};

struct Released {
    IUnknown* p = nullptr;
    ~Released()
    {
        if (p) p->Release();
    }
};

class Effect {
public:
    ~Effect() { Close(); }

    static std::unique_ptr<Effect> Open(const std::string& path, int32_t uniqueId, int mode, uint32_t limitMs)
    {
        auto e = std::make_unique<Effect>();
        e->m_owner = getpid();
        e->m_mode = mode;
        e->m_limit = limitMs;
        py::gil_scoped_release nogil;
        HRESULT hr = e->Connect();
        if (FAILED(hr)) throw CallFailed {"starting a server", hr, false, {}};
        const std::u16string wide = Widen(path);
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

    // Probes a file in a server of its own (or in this process) and reports instead of raising.
    static py::dict Probe(const std::string& path, int32_t uniqueId, uint32_t limitMs, bool inProcess)
    {
        Effect e;
        e.m_owner = getpid();
        e.m_mode = inProcess ? kInProcess : (&StartPrivateServer ? kPrivate : kShared);
        // The probe has its own limit inside the server; the call's limit leaves it a few seconds more.
        e.m_limit = limitMs == kNoLimit ? kNoLimit : limitMs + 3000;
        char16_t name[64] = {}, vendor[64] = {}, product[64] = {};
        ZUVSTEFFECTINFO info {};
        HRESULT hr;
        ZUVSTSERVEREND end {};
        {
            py::gil_scoped_release nogil;
            hr = e.Connect();
            if (SUCCEEDED(hr)) {
                const std::u16string wide = Widen(path);
                hr = e.Guarded([&] {
                    return e.m_factory->ProbeEffect(wide.c_str(), uniqueId, name, vendor, product, &info,
                                                    limitMs == kNoLimit ? 0 : std::max<uint32_t>(limitMs, 1));
                });
                end = e.ServerEnd(hr);
            }
        }
        const char* result = SUCCEEDED(hr)                                            ? "ok"
                              : uint32_t(hr) == 0x8004E00Cu || uint32_t(hr) == 0x8001011Fu ? "timeout"
                              : uint32_t(hr) == 0x80010108u                                ? "crashed"
                                                                                           : "failed";
        py::dict d;
        d["result"] = result;
        d["status"] = uint32_t(hr);
        d["words"] = Words(hr);
        d["server_end"] = EndDict(end);
        d["name"] = py::str(Narrow(name, 64));
        d["vendor"] = py::str(Narrow(vendor, 64));
        d["product"] = py::str(Narrow(product, 64));
        d["unique_id"] = info.uniqueID;
        d["version"] = info.version;
        d["vendor_version"] = info.vendorVersion;
        d["programs"] = info.numPrograms;
        d["params"] = info.numParams;
        d["inputs"] = info.numInputs;
        d["outputs"] = info.numOutputs;
        d["initial_delay"] = info.initialDelay;
        d["flags"] = info.flags;
        return d;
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
            throw CallFailed {what, hr, m_timedOut.load() || uint32_t(hr) == 0x8001011Fu, end};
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
        d["unique_id"] = info.uniqueID;
        d["version"] = info.version;
        d["vendor_version"] = info.vendorVersion;
        d["programs"] = info.numPrograms;
        d["params"] = info.numParams;
        d["inputs"] = info.numInputs;
        d["outputs"] = info.numOutputs;
        d["initial_delay"] = info.initialDelay;
        d["flags"] = info.flags;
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
        if (hr == S_FALSE || uint32_t(hr) == 0x80004001u) return py::none(); // the plug-in gives none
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
        return std::move(d);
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
        std::swap(fresh, m_effect);
        m_started = false;
        m_used = false;
        if (fresh) fresh->Release();
    }
    bool Used() const { return m_used; }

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
    void Run(py::array in, int64_t inFrames, int64_t inFs, int64_t inCs, int32_t inChannels, py::array out,
             int64_t outFrames, int64_t outFs, int64_t outCs, int32_t outChannels, int64_t skip, int32_t block)
    {
        const size_t bytes = size_t(in.itemsize());
        const char* src = static_cast<const char*>(in.data());
        char* dst = static_cast<char*>(out.mutable_data());
        const bool directIn = inCs == 1 && inFs == inChannels;
        const bool directOut = outCs == 1 && outFs == outChannels;
        std::vector<char> inBuf, outBuf, zeros;
        const int64_t total = skip + outFrames;
        HRESULT hr = S_OK;
        int64_t done = 0;
        auto lastCheck = Clock::now();
        while (done < total && SUCCEEDED(hr)) {
            {
                py::gil_scoped_release nogil;
                std::lock_guard<std::mutex> g(m_lock);
                hr = Usable();
                while (SUCCEEDED(hr) && done < total) {
                    const int32_t frames = int32_t(std::min<int64_t>(block, total - done));
                    const void* inPtr;
                    const int64_t have = std::clamp<int64_t>(inFrames - done, 0, frames);
                    if (directIn && have == frames) {
                        inPtr = src + size_t(done) * size_t(inChannels) * bytes;
                    } else {
                        inBuf.assign(size_t(frames) * size_t(inChannels) * bytes, 0);
                        for (int64_t f = 0; f < have; ++f)
                            for (int32_t c = 0; c < inChannels; ++c)
                                std::memcpy(&inBuf[(size_t(f) * size_t(inChannels) + size_t(c)) * bytes],
                                            src + size_t((done + f) * inFs + c * inCs) * bytes, bytes);
                        inPtr = inBuf.data();
                    }
                    const int64_t outFirst = done - skip; // output frame of this block's first frame
                    void* outPtr;
                    const bool whole = outFirst >= 0 && outFirst + frames <= outFrames;
                    if (directOut && whole) {
                        outPtr = dst + size_t(outFirst) * size_t(outChannels) * bytes;
                    } else {
                        outBuf.resize(size_t(frames) * size_t(outChannels) * bytes);
                        outPtr = outBuf.data();
                    }
                    hr = Guarded([&] { return m_effect->Process(inPtr, inChannels, outPtr, outChannels, frames, int32_t(bytes)); });
                    if (FAILED(hr)) break;
                    if (outPtr == outBuf.data()) {
                        for (int64_t f = std::max<int64_t>(0, -outFirst); f < frames && outFirst + f < outFrames; ++f)
                            for (int32_t c = 0; c < outChannels; ++c)
                                std::memcpy(dst + size_t((outFirst + f) * outFs + c * outCs) * bytes,
                                            &outBuf[(size_t(f) * size_t(outChannels) + size_t(c)) * bytes], bytes);
                    }
                    done += frames;
                    m_used = true;
                    if (Clock::now() - lastCheck > std::chrono::milliseconds(50)) break;
                }
            }
            if (FAILED(hr)) break;
            lastCheck = Clock::now();
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        if (FAILED(hr)) m_started = false; // the next run starts the effect again
        Check("processing", hr);
    }

private:
    HRESULT Connect()
    {
        if (m_mode == kPrivate && !&StartPrivateServer) m_mode = kShared; // a library without private servers
        if (m_mode == kPrivate)
            return StartPrivateServer(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&m_factory), u"zuvst",
                                      u"zuvst for Python", &m_pid);
        static std::mutex sharedLock; // ConnectEffectFactory calls must not overlap
        std::lock_guard<std::mutex> g(sharedLock);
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

    template <class F> HRESULT Guarded(F f)
    {
        const bool remote = m_mode != kInProcess;
        const uint32_t limit = remote ? m_limit : kNoLimit;
        const uint32_t before = GetCallTimeLimit();
        SetCallTimeLimit(limit);
        uint64_t armed = 0;
        if (remote && limit != kNoLimit) armed = Watchdog::Instance().Arm(m_pid, limit, m_mode == kPrivate, &m_timedOut);
        HRESULT hr = f();
        if (armed) Watchdog::Instance().Disarm(armed);
        SetCallTimeLimit(before);
        if (uint32_t(hr) == 0x8001011Fu || (m_timedOut.load() && FAILED(hr))) {
            m_timedOut.store(true);
            m_lost = true;
        }
        if (uint32_t(hr) == 0x80010108u) m_lost = true;
        return hr;
    }

    // How the server ended, once its end is recorded (it arrives just after the connection breaks).
    ZUVSTSERVEREND ServerEnd(HRESULT hr)
    {
        ZUVSTSERVEREND end {};
        if (uint32_t(hr) != 0x80010108u && uint32_t(hr) != 0x8001011Fu) return end;
        for (int waited = 0; waited < 1000; waited += 10) {
            if (m_mode == kPrivate && &GetServerEnd) {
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
    std::mutex m_lock;
    bool m_closed = false;
    bool m_lost = false;
    std::atomic<bool> m_timedOut {false};
    bool m_started = false;
    bool m_used = false; // audio went through the current instance
    double m_rate = 0;
    int32_t m_block = 0;
    ZUSAMPLETYPE m_type = 0;
};

PyObject* g_makeError = nullptr; // zuvst._errors.make, set by the Python half (kept for good)

} // namespace

PYBIND11_MODULE(_zuvst, m)
{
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
            py::object error = py::reinterpret_borrow<py::object>(g_makeError)(e.what, uint32_t(e.status), Words(e.status), e.timedOut,
                                           Effect::EndDict(e.end));
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        }
    });
    m.attr("NO_LIMIT") = kNoLimit;
    m.attr("HAS_PRIVATE_SERVERS") = bool(&StartPrivateServer);
    m.def("describe_status", [](uint32_t status) { return Words(HRESULT(status)); });
    m.def("probe", &Effect::Probe, py::arg("path"), py::arg("unique_id"), py::arg("limit_ms"), py::arg("in_process"));

    py::class_<Effect>(m, "Effect")
        .def_static("open", &Effect::Open, py::arg("path"), py::arg("unique_id"), py::arg("mode"), py::arg("limit_ms"))
        .def("close", [](Effect& e) {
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
        .def("get_program", &Effect::GetProgram)
        .def("set_program", &Effect::SetProgram)
        .def("program_name", &Effect::ProgramName)
        .def("set_program_name", &Effect::SetProgramName)
        .def("latency", &Effect::Latency)
        .def("tail", &Effect::Tail)
        .def("save", &Effect::Save)
        .def("load", [](Effect& e, py::bytes data, bool bank, int32_t program) { e.Load(std::string(data), bank, program); })
        .def("renew", &Effect::Renew)
        .def_property_readonly("used", &Effect::Used)
        .def("prepare", &Effect::Prepare)
        .def("stop", &Effect::Stop)
        .def("run", &Effect::Run);
}
