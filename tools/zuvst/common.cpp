// Words, limits and loading shared by the verbs.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <zuvst/parameters.h>

#include "cli.h"
#include "zuvst/output_file.h"
#include "platform/text.h"

namespace zuvst_cli {

// Holds what the verbs share: path and status text, the one-line failure messages, the check of
// where a plug-in file can run, and loading an effect with its program check and command-line
// parameters. Every call into a plug-in is wrapped in a Limit, which arms a single detached
// watchdog thread through globals guarded by g_lock. When a deadline passes, the watchdog kills
// the server recorded by SetServer, which makes the pending call return; in process, or with no
// server, it prints the timeout line and ends the program. Fail reads the same globals to word a
// timeout, so SetServer must come before the first timed call.
std::u16string WidePath(const std::string& path) { return zuvst::platform::PathToWideString(path.c_str()); }

std::string Shown(const char16_t* text) { return zuvst::platform::WideToUtf8String(text); }

std::string ShownPath(const std::string& path) { return Shown(WidePath(path).c_str()); }

std::string Status(HRESULT hr)
{
    // Sixteen bytes hold "0x", eight hex digits and the terminator; the cast to unsigned prints a
    // failure status such as 0x80004005 as it is, not with a minus sign.
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%08X", static_cast<uint32_t>(hr));
    return buf;
}

std::string Words(HRESULT hr)
{
    char text[256];
    DescribeStatus(hr, text, sizeof(text));
    return text;
}

namespace {

// These are written by SetServer and read by the watchdog thread, EndServer and the failure
// messages, hence atomic.
std::atomic<uint32_t> g_serverPid {0};
std::atomic<bool> g_inProcess {false};
// Set once a deadline has passed and never cleared, so every later Fail words its failure as a
// timeout.
std::atomic<bool> g_timedOut {false};

// The watchdog: one thread, one armed call at a time.
std::mutex g_lock;
std::condition_variable g_changed;
bool g_armed = false;
// Each Limit's constructor and destructor bump it, so the watchdog can tell that the deadline it
// waited on belongs to a call that has since ended or been replaced.
uint64_t g_generation = 0;
std::chrono::steady_clock::time_point g_deadline;
std::string g_doing, g_file;
uint32_t g_limitMs = 0;

std::string TimedOutLine(const std::string& doing, const std::string& file, uint32_t ms)
{
    char text[64];
    std::snprintf(text, sizeof(text), "timed out after %u ms", ms);
    std::string line = "zuvst: " + doing + " " + ShownPath(file) + " failed: " + text + " (the plug-in did not answer)";
    // The pid is named only when a server pid has been recorded.
    if (g_serverPid.load()) line += "; the server (process " + std::to_string(g_serverPid.load()) + ") was ended";
    return line + "; status " + Status(RPC_E_TIMEOUT) + "\n";
}

void WatchdogMain()
{
    std::unique_lock<std::mutex> g(g_lock);
    for (;;) {
        // Unarmed: sleep until a Limit arms it; a spurious wakeup just loops.
        if (!g_armed) {
            g_changed.wait(g);
            continue;
        }
        const uint64_t generation = g_generation;
        // Any notify (a new Limit, or the current one ending) restarts the wait with the new
        // state; only a deadline reached with the same call still armed counts as a timeout.
        if (g_changed.wait_until(g, g_deadline) == std::cv_status::no_timeout || !g_armed || generation != g_generation)
            continue;
        g_timedOut.store(true);
        if (g_inProcess.load() || !g_serverPid.load()) {
            // Nothing to end but ourselves: the call may never return.
            const std::string line = TimedOutLine(g_doing, g_file, g_limitMs);
            std::fputs(line.c_str(), stderr);
            // stdout is flushed by hand so what was already printed is kept, since _exit skips
            // stdio's flushing.
            std::fflush(stdout);
            zuvst_io::RemoveTemporaryFiles();
            _exit(kExitFailed);
        }
        // Disarmed before the kill, so the loop goes back to waiting instead of firing again for
        // this call.
        g_armed = false;
        EndServer(); // the waiting call returns at once
    }
}

void StartWatchdog()
{
    static std::once_flag once;
    // The thread starts with the first Limit only and is detached: it is never joined.
    std::call_once(once, [] { std::thread(WatchdogMain).detach(); });
}

} // namespace

void SetServer(uint32_t pid, bool inProcess)
{
    g_serverPid.store(pid);
    g_inProcess.store(inProcess);
}

uint32_t ServerPid() { return g_serverPid.load(); }

bool IsWindowsPlugInName(const std::string& name)
{
    // Case-insensitive, with at least one character before the suffix: "a.DLL" matches, ".dll"
    // alone does not.
    return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".dll") == 0;
}

bool IsPlugInName(const std::string& name)
{
    // The .so suffix is compared with its case, so "a.SO" is not a plug-in name.
    return (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) || IsWindowsPlugInName(name);
}

void EndServer()
{
    // SIGKILL, which the plug-in cannot catch; with no recorded server nothing is sent.
    if (const uint32_t pid = g_serverPid.load()) kill(pid_t(pid), SIGKILL);
}

bool TimedOut() { return g_timedOut.load(); }

// The parser refuses --timeout 0, so 0 here only means the option was not given.
uint32_t CallLimit(const Options& o) { return o.timeout ? o.timeout : kCallLimitMs; }

// Limits do not nest: the watchdog watches one deadline, each constructor replaces it, and each
// destructor disarms whatever is armed.
Limit::Limit(const char* doing, const std::string& file, uint32_t ms)
{
    StartWatchdog();
    // The library's own deadline, where it has one; the watchdog stays as the last word.
    SetCallTimeLimit(ms);
    // The state is changed under the lock and the watchdog woken, so it drops any wait on the
    // previous deadline.
    std::lock_guard<std::mutex> g(g_lock);
    g_armed = true;
    ++g_generation;
    g_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    g_doing = doing;
    g_file = file;
    g_limitMs = ms;
    g_changed.notify_all();
}

Limit::~Limit()
{
    // The library's deadline is lifted and the watchdog disarmed, so code after the call is no
    // longer timed.
    SetCallTimeLimit(ZUVST_NO_TIME_LIMIT);
    std::lock_guard<std::mutex> g(g_lock);
    g_armed = false;
    ++g_generation;
    g_changed.notify_all();
}

std::string ServerEndText(HRESULT hr)
{
    // Only a broken connection to a known server gets an explanation; any other status gives empty
    // text, and Fail then adds nothing.
    if (hr != RPC_E_DISCONNECTED || !g_serverPid.load()) return {};
    ZUVSTSERVEREND end {};
    // The connection breaks as the server ends; how it ended is recorded a moment later.
    for (int waited = 0; waited < 1000; waited += 10) {
        // Polls every 10 ms, at most 100 times (about a second), until the record leaves the
        // running state or cannot be read.
        if (GetServerEnd(g_serverPid.load(), &end) != S_OK || end.state != ZUVST_SERVER_RUNNING) break;
        usleep(10000);
    }
    // No record, or still running after a second: nothing is said rather than a guess.
    if (!end.pid || end.state == ZUVST_SERVER_RUNNING) return {};
    char text[96];
    std::snprintf(text, sizeof(text), "the server (process %u) %s %d", end.pid,
                  end.state == ZUVST_SERVER_EXITED   ? "exited with code"
                  : end.state == ZUVST_SERVER_KILLED ? "was killed by signal"
                                                     : "ended, code",
                  end.code);
    return text;
}

int Fail(const std::string& doing, const std::string& file, HRESULT hr)
{
    // A timeout seen by the watchdog, or one in the status itself, takes the timeout wording
    // instead of Words.
    if (TimedOut() || hr == RPC_E_TIMEOUT) {
        const std::string line = TimedOutLine(doing, file, g_limitMs ? g_limitMs : 0);
        std::fputs(line.c_str(), stderr);
        return kExitFailed;
    }
    std::string why = Words(hr);
    const std::string end = ServerEndText(hr);
    if (!end.empty()) why += ": " + end;
    // An empty file leaves out the space before it as well as the name.
    std::fprintf(stderr, "zuvst: %s%s%s failed: %s; status %s\n", doing.c_str(), file.empty() ? "" : " ",
                 ShownPath(file).c_str(), why.c_str(), Status(hr).c_str());
    return kExitFailed;
}

int FailWhy(const std::string& doing, const std::string& file, const std::string& why)
{
    std::fprintf(stderr, "zuvst: %s%s%s failed: %s\n", doing.c_str(), file.empty() ? "" : " ", ShownPath(file).c_str(),
                 why.c_str());
    return kExitFailed;
}

int CheckWhereItRuns(const Options& o, bool* windows)
{
    *windows = false;
    ZUVSTEXECUTABLEINFO file {};
    ZuGetFileExecutableInfo(WidePath(o.plugin).c_str(), &file);
    if (file.runs == ZUVST_RUNS_NOWHERE)
        return FailWhy("loading", o.plugin,
                       std::string("it is ") + file.text +
                           ", which no server on this machine runs (64-bit x86 Windows plug-ins run under Wine)");
    *windows = file.runs == ZUVST_RUNS_WINDOWS;
    if (*windows && o.inProcess)
        return FailWhy(
            "loading", o.plugin,
            std::string("it is ") + file.text +
                ", which runs in the Windows server only (under Wine), not in process: leave out --in-process");
    return 0;
}

IZuVstEffect* LoadEffect(IZuVstEffectFactory* factory, const Options& o, int* exitStatus)
{
    IZuVstEffect* effect = nullptr;
    HRESULT hr;
    {
        // The Limit ends with its block, before the status is examined, so the failure message
        // itself is not timed.
        Limit limit("loading", o.plugin, CallLimit(o));
        hr = factory->CreateEffect(WidePath(o.plugin).c_str(), o.uniqueId, IID_IZuVstEffect,
                                   reinterpret_cast<void**>(&effect));
    }
    if (FAILED(hr)) {
        *exitStatus = Fail("loading", o.plugin, hr);
        return nullptr;
    }
    // A shell plug-in arrives as a success that still hands back an effect, which must be released
    // here.
    if (hr == ZU_S_NOTCONFIGURED) {
        effect->Release();
        *exitStatus = FailWhy("loading", o.plugin,
                              "it is a shell plug-in: choose a sub-plug-in with --unique-id (zuvst shell lists them)");
        return nullptr;
    }
    if (o.program >= 0) {
        // A program the plug-in does not have is a usage error that names it, not the plug-in's refusal.
        ZUVSTEFFECTINFO info {};
        {
            Limit limit("reading the information of", o.plugin, CallLimit(o));
            hr = effect->GetInfo(&info);
        }
        // Example: with 8 programs, --program 8 prints "the plug-in has 8 program(s), 0 to 7" and
        // gives status 2; with none, "no programs".
        if (FAILED(hr) || o.program >= info.numPrograms) {
            effect->Release();
            if (FAILED(hr)) {
                *exitStatus = Fail("reading the information of", o.plugin, hr);
            } else {
                std::fprintf(stderr, "zuvst %s: --program %d: the plug-in has %s\n", o.verb.c_str(), o.program,
                             info.numPrograms > 0 ? (std::to_string(info.numPrograms) + " program(s), 0 to " +
                                                     std::to_string(info.numPrograms - 1))
                                                        .c_str()
                                                  : "no programs");
                *exitStatus = kExitUsage;
            }
            return nullptr;
        }
    }
    return effect;
}

int ApplyParams(IZuVstEffect* effect, const Options& o)
{
    // Each --param is applied in the order given, each under its own limit; the first refusal
    // stops the rest.
    for (const std::string& given : o.params) {
        std::string why;
        HRESULT hr;
        {
            Limit limit("setting a parameter of", o.plugin, CallLimit(o));
            hr = zuvst::engine::ApplyParameterText(effect, given, &why);
        }
        // E_INVALIDARG is taken as a usage error and printed with the engine's reason from why;
        // any other failure goes through Fail.
        if (hr == E_INVALIDARG) {
            std::fprintf(stderr, "zuvst: --param %s: %s\n", given.c_str(), why.c_str());
            return kExitUsage;
        }
        if (FAILED(hr)) return Fail("setting a parameter of", o.plugin, hr);
    }
    return 0;
}

} // namespace zuvst_cli
