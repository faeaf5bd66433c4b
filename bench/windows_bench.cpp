// Windows plug-ins under Wine against Linux ones, side by side in one run: a 128-frame block back to back
// through the Windows server (the test plug-in's and MVerb's Windows builds) and through the Linux server (their
// Linux builds), each beside the same block in this process, so that what a server adds shows; then the start
// of a server: the Linux one, the Windows one the first time ever (a new Wine prefix), with Wine cold (the prefix
// made, no wine server running) and warm (right after another); `zuvst scan` of 50 copies of the test plug-in.
//
// Prints one line per case: name, median and 99th percentile in microseconds (starts: milliseconds).
// Usage: windows_bench [--quick]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zuvst/launcher.h"

namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
    double median = 0, p99 = 0;
};

Stats Summarise(std::vector<double> v)
{
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool Exists(const std::string& file) { return access(file.c_str(), F_OK) == 0; }

// A factory for the file: in this process, or in a private server that runs it.
struct Factory {
    IZuVstEffectFactory* p = nullptr;
    uint32_t pid = 0;
    bool inProcess = false;
    HRESULT status = E_FAIL;
    Factory(const std::string& file, bool here) : inProcess(here)
    {
        status = here ? CreateEffectFactory(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&p))
                      : StartPrivateServerFor(Wide(file).c_str(), IID_IZuVstEffectFactory, reinterpret_cast<void**>(&p),
                                              nullptr, nullptr, &pid);
    }
    ~Factory()
    {
        if (p && inProcess) p->Release();
        if (p && !inProcess) ReleasePrivateServer(pid, p);
    }
};

Stats BackToBack(const std::string& file, bool here, int blocks)
{
    Factory factory(file, here);
    IZuVstEffect* fx = nullptr;
    if (factory.p) factory.p->CreateEffect(Wide(file).c_str(), 0, IID_IZuVstEffect, reinterpret_cast<void**>(&fx));
    if (!fx) {
        std::printf("# %s could not be loaded (0x%08X)\n", file.c_str(), unsigned(factory.status));
        return {};
    }
    constexpr int kFrames = 128;
    fx->SetSampleRate(48000.0);
    fx->SetBlockSize(kFrames);
    fx->SetSampleType(ZUSAMPLETYPE_FLOAT32);
    fx->Start(FALSE);
    std::vector<float> in(2 * kFrames), out(in.size());
    for (size_t i = 0; i < in.size(); ++i) in[i] = 0.25f * float(i % 64) / 64.0f;
    for (int i = 0; i < 500; ++i) fx->Process(in.data(), 2, out.data(), 2, kFrames, 4);
    std::vector<double> us;
    us.reserve(size_t(blocks));
    for (int i = 0; i < blocks; ++i) {
        const auto start = Clock::now();
        fx->Process(in.data(), 2, out.data(), 2, kFrames, 4);
        us.push_back(Us(Clock::now() - start));
    }
    fx->Release();
    return Summarise(std::move(us));
}

// The time from asking for a server until its factory answers.
double StartMs(const std::string& file)
{
    const auto start = Clock::now();
    Factory factory(file, false);
    const double ms = Us(Clock::now() - start) / 1000.0;
    if (FAILED(factory.status))
        std::printf("# the server for %s did not start (0x%08X)\n", file.c_str(), unsigned(factory.status));
    return ms;
}

// No wine server of the prefix left: it ends its keep time after its last process.
void WaitForWineToEnd()
{
    for (int i = 0; i < 200; ++i) {
        if (std::system("pgrep -x wineserver64 >/dev/null 2>&1 || pgrep -x wineserver >/dev/null 2>&1") != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int blocks = quick ? 2000 : 20000;
    const std::string plugins = ZT_PLUGIN_DIR;
    const std::string mverbDll = std::string(ZUVST_BIN_DIR) + "/../windows-plugins/MVerb-vst.dll";
    struct Pair {
        const char* name;
        std::string onLinux, onWindows;
    } pairs[] = {{"gain", plugins + "/zt_plugin.so", plugins + "/zt_plugin.dll"},
                 {"mverb", "/usr/lib/vst/MVerb-vst.so", mverbDll}};
    std::printf("# 128-frame float blocks back to back, microseconds: median p99 (added: median over in process)\n");
    for (const Pair& p : pairs) {
        if (!Exists(p.onWindows)) {
            std::printf("# %s: %s missing, skipped\n", p.name, p.onWindows.c_str());
            continue;
        }
        const Stats here = BackToBack(p.onLinux, true, blocks);
        const Stats linuxServer = BackToBack(p.onLinux, false, blocks);
        const Stats windowsServer = BackToBack(p.onWindows, false, blocks);
        std::printf("%s/in-process      %8.2f %8.2f\n", p.name, here.median, here.p99);
        std::printf("%s/linux-server    %8.2f %8.2f  added %6.2f\n", p.name, linuxServer.median, linuxServer.p99,
                    linuxServer.median - here.median);
        std::printf("%s/windows-server  %8.2f %8.2f  added %6.2f  (%.2fx the Linux server's)\n", p.name,
                    windowsServer.median, windowsServer.p99, windowsServer.median - here.median,
                    (windowsServer.median - here.median) / std::max(0.01, linuxServer.median - here.median));
    }
    const std::string dll = plugins + "/zt_plugin.dll";
    if (!Exists(dll)) return 0;
    std::printf("# server start, milliseconds\n");
    std::printf("start/linux-server            %8.1f\n", StartMs(plugins + "/zt_plugin.so"));
    // The first start ever: a Wine prefix of its own, made now (and removed afterwards).
    char dir[] = "/tmp/zuvst-wine-bench-XXXXXX";
    if (mkdtemp(dir)) {
        const std::string prefix = std::string(dir) + "/prefix";
        const char* before = std::getenv("WINEPREFIX");
        const std::string saved = before ? before : "";
        setenv("WINEPREFIX", prefix.c_str(), 1);
        std::printf("start/windows-first-ever      %8.1f\n", StartMs(dll));
        WaitForWineToEnd();
        if (before)
            setenv("WINEPREFIX", saved.c_str(), 1);
        else
            unsetenv("WINEPREFIX");
        std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    }
    StartMs(dll); // the usual prefix exists
    WaitForWineToEnd();
    std::printf("start/windows-wine-cold       %8.1f\n", StartMs(dll));
    std::vector<double> warm;
    for (int i = 0; i < (quick ? 3 : 10); ++i) warm.push_back(StartMs(dll) * 1000.0);
    const Stats w = Summarise(warm);
    std::printf("start/windows-warm            %8.1f %8.1f\n", w.median / 1000.0, w.p99 / 1000.0);
    // zuvst scan of 50 copies of the test plug-in, Windows builds against Linux ones (two jobs).
    for (const char* ext : {".so", ".dll"}) {
        char scanDir[] = "/tmp/zuvst-scan-bench-XXXXXX";
        if (!mkdtemp(scanDir)) break;
        const std::string source = plugins + "/zt_plugin" + ext;
        for (int i = 0; i < 50; ++i)
            std::system(("cp '" + source + "' '" + scanDir + "/p" + std::to_string(i) + ext + "'").c_str());
        const auto start = Clock::now();
        // The scan's cache goes to the folder scanned, not to the user's.
        std::system(("XDG_CACHE_HOME='" + std::string(scanDir) + "/cache' " + ZUVST_BIN_DIR +
                     "/zuvst scan --rescan --jobs 2 --quiet '" + scanDir + "' >/dev/null 2>&1")
                        .c_str());
        std::printf("scan/50%-22s %8.1f\n", ext, Us(Clock::now() - start) / 1000.0);
        std::system(("rm -rf '" + std::string(scanDir) + "'").c_str());
    }
    return 0;
}
