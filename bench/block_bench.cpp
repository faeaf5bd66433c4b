// A block of audio out of process against in process, beside the machine's floors measured in the same run:
// two processes handing a cache line to each other by spinning, and two processes waking each other through
// futexes. Process of the gain test plug-in and of MVerb back to back and at audio cadence (a sleep until the
// next block's time at 48 kHz) with the processor time of the server and of the calling thread; 100 effects
// in one server driven from one thread; `zuvst process` of five minutes of audio in and out of process.
//
// Prints one line per case: name, median and 99th percentile in microseconds, and extra figures.
// Sections: floors process cadence daw cli (all by default); --quick shortens every case.
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "zuvst/launcher.h"

namespace {

// Multiplies every round count, block count and cadence duration; --quick sets it to 0.2.
double g_scale = 1.0; // --quick shortens every case

uint64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Counts only the calling thread's processor time, so time the thread spends waiting, in sleep or
// for the server, is excluded.
uint64_t ThreadCpuNs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The processor time of every thread of a process, from the scheduler's own accounting.
uint64_t ProcessCpuNs(uint32_t pid)
{
    // The first number in each thread's schedstat is its time on a processor in nanoseconds, and
    // the sum covers the threads alive at the moment of the read. The result is 0 when the
    // process's task directory cannot be opened.
    uint64_t total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    // Skips the "." and ".." entries so that only thread ids are read.
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        uint64_t ns = 0;
        if (f >> ns) total += ns;
    }
    closedir(d);
    return total;
}

// The scheduling policy and priority of every thread of a process that is not SCHED_OTHER.
std::string RealTimeThreads(uint32_t pid)
{
    std::string out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/stat");
        std::string line;
        std::getline(f, line);
        // The command name in parentheses may itself contain spaces or parentheses, so fields are
        // split only after the last ')'. The +2 skips the ") " that follows it.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> fields;
        std::string field;
        while (rest >> field) fields.push_back(field);
        // Fields from the state on: rt_priority is the 40th field of the line, policy the 41st.
        if (fields.size() < 39) continue;
        // Index = field number - 3, because the vector starts at the state, which is field 3. So
        // rt_priority, field 40, is at index 37, and policy, field 41, is at index 38.
        const int priority = std::atoi(fields[37].c_str()), policy = std::atoi(fields[38].c_str());
        if (policy != SCHED_OTHER)
            out += std::string(out.empty() ? "" : ",") +
                   (policy == SCHED_FIFO ? "FIFO"
                    : policy == SCHED_RR ? "RR"
                                         : "other") +
                   "/" + std::to_string(priority);
    }
    closedir(d);
    return out.empty() ? "none" : out;
}

struct Stats {
    double median = 0, p99 = 0;
};

// Takes the vector by value so that sorting leaves the caller's copy alone; an empty vector gives
// zeros. The median is the upper middle element. The p99 index is size * 99 / 100, clamped to the
// last element: 20000 samples give index 19800, and 50 give index 49, the maximum.
Stats Summarise(std::vector<double> us)
{
    Stats s;
    if (us.empty()) return s;
    std::sort(us.begin(), us.end());
    s.median = us[us.size() / 2];
    s.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return s;
}

void Print(const std::string& name, const Stats& s, const std::string& extra = "")
{
    std::printf("%-34s median %9.2f us  p99 %9.2f us  %s\n", name.c_str(), s.median, s.p99, extra.c_str());
    // Flushed so that each line appears before the next case, which may run for a long time.
    std::fflush(stdout);
}

// A raw futex call with no timeout. FUTEX_WAIT returns at once when the word no longer holds the
// given value, and FUTEX_WAKE wakes up to the given number of waiters.
long Futex(std::atomic<uint32_t>* word, int op, uint32_t value)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

inline void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    // A spin-wait hint on x86; on other processors the spin loops run without it.
    __builtin_ia32_pause();
#endif
}

// The floors: two processes hand a number back and forth through a shared mapping, spinning or sleeping.
Stats PingPong(bool spin, int rounds)
{
    // A shared anonymous mapping stays shared across fork, so parent and child see the same words.
    // The atomics are constructed in place in it.
    auto* words = static_cast<std::atomic<uint32_t>*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (&words[0]) std::atomic<uint32_t>(0);
    // Word 16 lies 16 * 4 = 64 bytes in, so pong sits in a different 64-byte line from ping.
    new (&words[16]) std::atomic<uint32_t>(0); // its own cache line
    std::atomic<uint32_t>& ping = words[0];
    std::atomic<uint32_t>& pong = words[16];
    const pid_t child = fork();
    // The child echoes every new value of ping into pong until it reads UINT32_MAX. It starts from
    // seen = 0, so the parent's rounds count from 1.
    if (child == 0) {
        uint32_t seen = 0;
        for (;;) {
            uint32_t now;
            while ((now = ping.load()) == seen) {
                if (spin)
                    Pause();
                else
                    Futex(&ping, FUTEX_WAIT, seen);
            }
            if (now == UINT32_MAX) _exit(0);
            seen = now;
            pong.store(now);
            if (!spin) Futex(&pong, FUTEX_WAKE, INT_MAX);
        }
    }
    std::vector<double> us;
    us.reserve(size_t(rounds));
    // Each sample is one round trip in microseconds: the time from storing i in ping until the
    // child's echo of i appears in pong.
    for (int i = 1; i <= rounds; ++i) {
        const uint64_t start = NowNs();
        ping.store(uint32_t(i));
        if (!spin) Futex(&ping, FUTEX_WAKE, INT_MAX);
        uint32_t seen;
        while ((seen = pong.load()) != uint32_t(i)) {
            if (spin)
                Pause();
            else
                Futex(&pong, FUTEX_WAIT, seen);
        }
        us.push_back(double(NowNs() - start) / 1000.0);
    }
    // The wake is issued in both modes; in futex mode the child may be asleep in FUTEX_WAIT and
    // would not otherwise see the exit value. waitpid then reaps the child before the mapping is
    // unmapped.
    ping.store(UINT32_MAX);
    Futex(&ping, FUTEX_WAKE, INT_MAX);
    waitpid(child, nullptr, 0);
    munmap(words, 4096);
    return Summarise(std::move(us));
}

// Widens each byte to one char16_t, which gives the right text only for ASCII paths.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Index 0 is the gain test plug-in and index 1 is MVerb; kPluginNames gives their labels in the
// same order.
const char* kPlugins[] = {ZT_PLUGIN_DIR "/zt_plugin.so", "/usr/lib/vst/MVerb-vst.so"};
const char* kPluginNames[] = {"gain", "mverb"};

// Connects to an in-process or out-of-process factory; pid, when given, is passed through to the
// connection call. The out-of-process factory is locked, so whoever ends with it calls
// LockServer(FALSE) before Release.
IZuVstEffectFactory* Factory(bool inProcess, uint32_t* pid = nullptr)
{
    IZuVstEffectFactory* factory = nullptr;
    ConnectEffectFactory(inProcess ? TRUE : FALSE, IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory), nullptr,
                         nullptr, pid);
    // A server lives while it has effects or locks: locked, it outlasts the effects made one after another.
    if (factory && !inProcess) factory->LockServer(TRUE);
    return factory;
}

// Returns a started effect at 48 kHz with a 512-frame maximum block, which covers every frame
// count tested here. On failure it returns null and prints the HRESULT.
IZuVstEffect* Create(IZuVstEffectFactory* factory, const char* file, ZUSAMPLETYPE type)
{
    IZuVstEffect* fx = nullptr;
    if (!factory) return nullptr;
    const std::u16string path = Wide(file);
    const HRESULT hr = factory->CreateEffect(path.c_str(), 0, IID_IZuVstEffect, reinterpret_cast<void**>(&fx));
    if (!fx) {
        std::printf("# CreateEffect(%s) gave 0x%08X\n", file, unsigned(hr));
        return nullptr;
    }
    fx->SetSampleRate(48000.0);
    fx->SetBlockSize(512);
    fx->SetSampleType(type);
    fx->Start(FALSE);
    return fx;
}

// Two interleaved channels of frames samples, in and out the same size. For 4-byte samples the
// byte pattern is replaced by a float ramp in [0, 0.25): i = 32 gives 0.25 * 32 / 64 = 0.125.
struct Buffers {
    std::vector<uint8_t> in, out;
    Buffers(int frames, int bytes) : in(size_t(frames) * 2 * size_t(bytes)), out(in.size())
    {
        for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 37 + 11);
        if (bytes == 4) {
            auto* f = reinterpret_cast<float*>(in.data());
            for (size_t i = 0; i < in.size() / 4; ++i) f[i] = 0.25f * float((i % 64)) / 64.0f;
        }
    }
};

// Blocks back to back: the time of each Process call.
Stats BackToBack(IZuVstEffect* fx, int frames, int bytes, int blocks)
{
    Buffers b(frames, bytes);
    // 200 untimed calls first, so the timed calls start after the first-call costs.
    for (int i = 0; i < 200; ++i) fx->Process(b.in.data(), 2, b.out.data(), 2, frames, bytes);
    std::vector<double> us;
    us.reserve(size_t(blocks));
    for (int i = 0; i < blocks; ++i) {
        const uint64_t start = NowNs();
        fx->Process(b.in.data(), 2, b.out.data(), 2, frames, bytes);
        us.push_back(double(NowNs() - start) / 1000.0);
    }
    return Summarise(std::move(us));
}

void SleepUntil(uint64_t ns)
{
    timespec ts {time_t(ns / 1000000000u), long(ns % 1000000000u)};
    // Sleeps to an absolute deadline and restarts after a signal. clock_nanosleep returns its
    // error number rather than setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

struct CadenceResult {
    Stats stats;
    double serverCpuPct = 0, callerCpuPct = 0; // per second of audio, in percent of one processor
};

// Blocks at the audio's own pace: each block's call starts at its time at 48 kHz.
CadenceResult Cadence(IZuVstEffect* fx, int frames, int bytes, double seconds, uint32_t serverPid)
{
    Buffers b(frames, bytes);
    // The block's length of audio in nanoseconds: 128 frames give 128 * 10^9 / 48000 = 2,666,666
    // ns (2.67 ms).
    const uint64_t period = uint64_t(frames) * 1000000000u / 48000u;
    // At least 50 blocks. For example, 1.5 s at 512 frames gives 140 blocks; with --quick, 0.3 s
    // at 512 frames gives 28, raised to 50.
    const int blocks = std::max(50, int(seconds * 48000.0 / frames));
    for (int i = 0; i < 20; ++i) fx->Process(b.in.data(), 2, b.out.data(), 2, frames, bytes);
    std::vector<double> us;
    us.reserve(size_t(blocks));
    // The processor baselines are taken after the warm-up. With no server pid the server figure
    // stays 0.
    const uint64_t cpu0 = ThreadCpuNs(), server0 = serverPid ? ProcessCpuNs(serverPid) : 0;
    // Deadlines are absolute from t0, so a late call does not push back the blocks after it.
    const uint64_t t0 = NowNs() + period;
    for (int i = 0; i < blocks; ++i) {
        SleepUntil(t0 + uint64_t(i) * period);
        const uint64_t start = NowNs();
        fx->Process(b.in.data(), 2, b.out.data(), 2, frames, bytes);
        us.push_back(double(NowNs() - start) / 1000.0);
    }
    // Percent of one processor per second of audio: 10 ms of processor time over 1 s of audio
    // gives 1%.
    const double audio = double(blocks) * double(period); // ns of audio
    CadenceResult r;
    r.callerCpuPct = double(ThreadCpuNs() - cpu0) / audio * 100.0;
    if (serverPid) r.serverCpuPct = double(ProcessCpuNs(serverPid) - server0) / audio * 100.0;
    r.stats = Summarise(std::move(us));
    return r;
}

// No named section means every section.
bool Wants(const std::set<std::string>& sections, const char* s) { return sections.empty() || sections.count(s); }

std::string Fixed(double v, int digits = 2)
{
    char t[64];
    std::snprintf(t, sizeof(t), "%.*f", digits, v);
    return t;
}

// `zuvst process` of a file: the wall time of the whole command.
double RunCli(const std::string& cli, const std::string& in, const std::string& out, bool inProcess, const char* block)
{
    // The time covers fork, exec and the whole command. The child's stdout goes to /dev/null, and
    // a null block keeps the command's default. A failed exec exits 127, and that, any nonzero
    // exit or a signal gives -1.
    const uint64_t start = NowNs();
    const pid_t child = fork();
    if (child == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::vector<const char*> argv {cli.c_str(), "process", kPlugins[0], in.c_str(), out.c_str()};
        if (block) {
            argv.push_back("--block");
            argv.push_back(block);
        }
        if (inProcess) argv.push_back("--in-process");
        argv.push_back(nullptr);
        execv(cli.c_str(), const_cast<char**>(argv.data()));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return double(NowNs() - start) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    const std::set<std::string> known {"floors", "process", "cadence", "daw", "cli"};
    std::set<std::string> sections;
    for (int i = 1; i < argc; ++i) {
        // Section names and --quick may come in any order. --help or -h prints the usage to stdout
        // and exits 0; anything else unknown prints it to stderr and exits 2.
        if (std::strcmp(argv[i], "--quick") == 0) {
            g_scale = 0.2;
        } else if (known.count(argv[i])) {
            sections.insert(argv[i]);
        } else {
            const bool help = std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
            if (!help) std::fprintf(stderr, "block_bench: unknown section or option \"%s\"\n", argv[i]);
            std::fprintf(help ? stdout : stderr,
                         "usage: block_bench [--quick] [floors] [process] [cadence] [daw] [cli]\n"
                         "(every section when none is named; --quick shortens every case)\n");
            return help ? 0 : 2;
        }
    }
    // Reports the calling thread's own policy, because the cadence figures depend on whether this
    // thread runs real-time.
    int policy = sched_getscheduler(0);
    sched_param param {};
    sched_getparam(0, &param);
    std::printf("# calling thread: %s/%d; processors: %ld\n",
                policy == SCHED_FIFO ? "FIFO"
                : policy == SCHED_RR ? "RR"
                                     : "OTHER",
                param.sched_priority, sysconf(_SC_NPROCESSORS_ONLN));

    if (Wants(sections, "floors")) {
        Print("floor spin round trip", PingPong(true, int(200000 * g_scale)));
        Print("floor futex round trip", PingPong(false, int(20000 * g_scale)));
    }

    const ZUSAMPLETYPE types[] = {ZUSAMPLETYPE_FLOAT32, ZUSAMPLETYPE_PCM16};
    const int frameCounts[] = {32, 64, 128, 512};
    // The process and cadence sections share one in-process effect and one out-of-process effect
    // per plug-in and type. A pair with either effect missing is skipped.
    if (Wants(sections, "process") || Wants(sections, "cadence")) {
        IZuVstEffectFactory* local = Factory(true);
        uint32_t serverPid = 0;
        IZuVstEffectFactory* remote = Factory(false, &serverPid);
        for (int p = 0; p < 2; ++p)
            for (ZUSAMPLETYPE type : types) {
                const int bytes = type == ZUSAMPLETYPE_FLOAT32 ? 4 : 2;
                IZuVstEffect* in = Create(local, kPlugins[p], type);
                IZuVstEffect* out = Create(remote, kPlugins[p], type);
                if (!in || !out) {
                    std::printf("# %s: no effect\n", kPluginNames[p]);
                    continue;
                }
                for (int frames : frameCounts) {
                    const std::string name = std::string(kPluginNames[p]) + (bytes == 4 ? " f32 " : " s16 ") +
                                             std::to_string(frames);
                    if (Wants(sections, "process")) {
                        // Small blocks get 20000 timed calls and larger ones 5000, both scaled by
                        // g_scale.
                        const int blocks = int((frames <= 128 ? 20000 : 5000) * g_scale);
                        const Stats a = BackToBack(in, frames, bytes, blocks);
                        const Stats b = BackToBack(out, frames, bytes, blocks);
                        Print(name + " in", a);
                        // "added" is the out-of-process median minus the in-process median: the
                        // cost of the crossing per block.
                        Print(name + " oop", b, "added " + Fixed(b.median - a.median) + " us");
                    }
                    if (Wants(sections, "cadence")) {
                        // The in-process run passes pid 0, so it reports only the caller's
                        // processor time.
                        const CadenceResult a = Cadence(in, frames, bytes, 1.5 * g_scale, 0);
                        const CadenceResult c = Cadence(out, frames, bytes, 1.5 * g_scale, serverPid);
                        Print(name + " in cadence", a.stats, "caller cpu " + Fixed(a.callerCpuPct) + "%");
                        Print(name + " oop cadence", c.stats,
                              "added " + Fixed(c.stats.median - a.stats.median) + " us; server cpu " +
                                  Fixed(c.serverCpuPct) + "%, caller cpu " + Fixed(c.callerCpuPct) + "%");
                    }
                }
                in->Release();
                out->Release();
            }
        if (serverPid && Wants(sections, "cadence")) {
            // The server's policy while an effect is in use, after one block from this thread.
            IZuVstEffect* fx = Create(remote, kPlugins[0], ZUSAMPLETYPE_FLOAT32);
            Buffers b(128, 4);
            if (fx) fx->Process(b.in.data(), 2, b.out.data(), 2, 128, 4);
            usleep(20000);
            if (fx) fx->Process(b.in.data(), 2, b.out.data(), 2, 128, 4);
            std::printf("# server real-time threads: %s\n", RealTimeThreads(serverPid).c_str());
            if (fx) fx->Release();
        }
        if (local) local->Release();
        // Undoes Factory's lock before the release, so the server can end once it has no effects.
        if (remote) {
            remote->LockServer(FALSE);
            remote->Release();
        }
    }

    if (Wants(sections, "daw")) {
        uint32_t serverPid = 0;
        IZuVstEffectFactory* remote = Factory(false, &serverPid);
        std::vector<IZuVstEffect*> chain;
        // 100 gain effects in one server. If any fails, the timing is skipped and the count is
        // printed, but the effects made are still released.
        for (int i = 0; i < 100; ++i)
            if (IZuVstEffect* fx = Create(remote, kPlugins[0], ZUSAMPLETYPE_FLOAT32)) chain.push_back(fx);
        if (chain.size() == 100) {
            Buffers b(128, 4);
            // One round runs all 100 effects in turn on the same buffers, as one host thread would
            // run a chain of tracks.
            const auto round = [&] {
                for (IZuVstEffect* fx : chain) fx->Process(b.in.data(), 2, b.out.data(), 2, 128, 4);
            };
            for (int i = 0; i < 20; ++i) round();
            std::vector<double> backToBack, cadence;
            for (int i = 0; i < int(500 * g_scale); ++i) {
                const uint64_t start = NowNs();
                round();
                backToBack.push_back(double(NowNs() - start) / 1000.0);
            }
            // Each round gets one 128-frame period, 2,666,666 ns, so all 100 calls must fit in
            // 2.67 ms to keep pace.
            const uint64_t period = 128ull * 1000000000ull / 48000u;
            const uint64_t t0 = NowNs() + period;
            const uint64_t cpu0 = ThreadCpuNs(), server0 = ProcessCpuNs(serverPid);
            const int rounds = int(1000 * g_scale);
            for (int i = 0; i < rounds; ++i) {
                SleepUntil(t0 + uint64_t(i) * period);
                const uint64_t start = NowNs();
                round();
                cadence.push_back(double(NowNs() - start) / 1000.0);
            }
            const double audio = double(rounds) * double(period);
            Print("daw 100 x gain 128 back to back", Summarise(backToBack));
            Print("daw 100 x gain 128 cadence", Summarise(cadence),
                  "server cpu " + Fixed(double(ProcessCpuNs(serverPid) - server0) / audio * 100.0) + "%, caller cpu " +
                      Fixed(double(ThreadCpuNs() - cpu0) / audio * 100.0) + "%");
        } else {
            std::printf("# daw: only %zu effects\n", chain.size());
        }
        for (IZuVstEffect* fx : chain) fx->Release();
        if (remote) {
            remote->LockServer(FALSE);
            remote->Release();
        }
    }

    if (Wants(sections, "cli")) {
        const std::string bin = ZUVST_BIN_DIR;
        // The five-minute input is kept across runs and reused when it is readable. The output
        // name carries this process's id.
        const std::string in = "/tmp/zuvst-block-bench-5min.wav",
                          out = "/tmp/zuvst-block-bench-out-" + std::to_string(getpid()) + ".wav";
        if (access(in.c_str(), R_OK) != 0) {
            // The tone is written under a .part name and renamed only on success, so an
            // interrupted write never leaves a partial file under the final name.
            const std::string make = bin + "/zuvst-tone " + in + ".part 300 2 && mv " + in + ".part " + in;
            if (std::system(make.c_str()) != 0) std::printf("# could not write %s\n", in.c_str());
        }
        // The command's own block (1024 frames) and a smaller one, where the crossing weighs twice as much.
        for (const char* block : {static_cast<const char*>(nullptr), "512"}) {
            std::vector<double> inProcess, outOfProcess;
            // In-process and out-of-process runs alternate, so a change in load touches both.
            // After sorting, index 2 is the median of five and indices 0 and 4 are the extremes; a
            // failed run's -1 sorts first.
            for (int i = 0; i < 5; ++i) {
                inProcess.push_back(RunCli(bin + "/zuvst", in, out, true, block));
                outOfProcess.push_back(RunCli(bin + "/zuvst", in, out, false, block));
            }
            std::sort(inProcess.begin(), inProcess.end());
            std::sort(outOfProcess.begin(), outOfProcess.end());
            const std::string name = std::string("cli process 5 min gain, block ") + (block ? block : "1024");
            std::printf("%-34s in %7.3f s  oop %7.3f s  ratio %.2f (median of 5; oop runs %.3f..%.3f)\n", name.c_str(),
                        inProcess[2], outOfProcess[2], outOfProcess[2] / inProcess[2], outOfProcess[0],
                        outOfProcess[4]);
        }
        // Removes only the output; the input stays for the next run.
        unlink(out.c_str());
    }
    return 0;
}
