/*
 * Helpers for out-of-process tests. A shared control-file path is set up once during static
 * initialisation and exported through ZT_CONTROL_FILE, so servers started later can find it; it is
 * unlinked at exit. ServerFactory holds a factory from either a shared server or a private one
 * started for a file, and releases it in the matching way. The free functions poll /proc and the
 * crash record every 5 ms until their limit.
 */
#include "oop/oop_support.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>

// Set before any test loads the test plug-in, so that its first load already maps the shared block.
const std::string& SharedControlFile()
{
    // The lambda runs once, on the first call. It names the file after this process's pid and
    // exports the name with overwrite, so servers started from here inherit it.
    static const std::string file = [] {
        std::string f = "/tmp/zt-control-" + std::to_string(getpid());
        setenv("ZT_CONTROL_FILE", f.c_str(), 1);
        return f;
    }();
    return file;
}
namespace {
// Calling SharedControlFile from a namespace-scope initializer sets the variable before main, and
// so before any test runs.
const bool kControlShared = !SharedControlFile().empty();
struct RemoveControlFile {
    ~RemoveControlFile() { unlink(SharedControlFile().c_str()); }
} g_removeControlFile;
} // namespace

ServerFactory::ServerFactory(const WCHAR* vendor, const WCHAR* product)
{
    status = ConnectEffectFactory(FALSE, IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory), vendor, product,
                                  &pid);
}

// Marks the holder private so the destructor releases it through ReleasePrivateServer with its
// pid.
ServerFactory::ServerFactory(const ForFile& file) : isPrivate(true)
{
    status = StartPrivateServerFor(file.path.c_str(), IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory),
                                   nullptr, nullptr, &pid);
}

ServerFactory::~ServerFactory()
{
    if (isPrivate)
        ReleasePrivateServer(pid, factory);
    else
        ReleaseEffectFactory(FALSE, factory);
}

// Without a factory the result is E_FAIL and a null effect. `statusOut` is optional.
IZuVstEffect* ServerFactory::Create(const std::u16string& path, int32_t uniqueID, HRESULT* statusOut)
{
    IZuVstEffect* effect = nullptr;
    const HRESULT hr = factory ? factory->CreateEffect(path.c_str(), uniqueID, IID_IZuVstEffect,
                                                       reinterpret_cast<void**>(&effect))
                               : E_FAIL;
    if (statusOut) *statusOut = hr;
    return effect;
}

namespace {
// A zombie has ended; only its parent has not collected it yet.
bool Zombie(uint32_t pid)
{
    char path[64], text[512] = {};
    std::snprintf(path, sizeof(path), "/proc/%u/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    const size_t n = std::fread(text, 1, sizeof(text) - 1, f);
    std::fclose(f);
    const char* close = std::strrchr(text, ')');
    return n > 0 && close && close[1] == ' ' && close[2] == 'Z';
}
} // namespace

// Rereads the kernel's children list of the parent's main thread every 5 ms and returns the first
// pid it finds.
uint32_t ChildOf(uint32_t parent, int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += 5) {
        std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
        uint32_t child = 0;
        if (children >> child) return child;
        usleep(5000);
    }
    return 0;
}

bool ProcessGone(uint32_t pid, int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += 5) {
        // Signal 0 only tests whether the pid exists. Failure, or a zombie, counts as gone.
        if (kill(pid_t(pid), 0) != 0 || Zombie(pid)) return true;
        usleep(5000);
    }
    return false;
}

// Returns whatever it read last. After a timeout the state may still be ZUVST_SERVER_RUNNING.
ZUVSTSERVEREND WaitForServerEnd(int timeoutMs)
{
    ZUVSTSERVEREND end {};
    for (int waited = 0; waited <= timeoutMs; waited += 5) {
        GetLastServerEnd(&end);
        if (end.state != ZUVST_SERVER_RUNNING) break;
        usleep(5000);
    }
    return end;
}
