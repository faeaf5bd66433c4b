// The launcher routines a host links: factories in this process or in a server process.
#include "zuvst/launcher.h"
#include "zuvst/realtime.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <map>
#include <thread>
#include <utility>

#include "faultgrove/faultgrove.h"
#include "platform/executable_info.h"
#include "platform/ipc.h"
#include "platform/library.h"
#include "platform/module_path.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/wine.h"
#include "zuvstps/call_limit.h"
#include "zuvstps/host_session.h"
#include "zuvstps/kinds.h"
#include "zuvstps/registration.h"
#include "zuvstwrap/server_start.h"
#include "zuvstwrap/zuvsteffect/host_callback.h"

namespace {

// A path as the file system spells it (an escaped byte back to itself); one that names no file is empty.
std::string PathBytes(const WCHAR* path)
{
    std::string bytes;
    zuvst::platform::WideToPathString(path, &bytes);
    return bytes;
}

// An element of the server's command line: the program's path keeps its bytes, text is UTF-8.
std::string ArgumentBytes(const std::u16string& element)
{
    std::string bytes;
    if (!zuvst::platform::WideToPathString(element.c_str(), &bytes))
        bytes = zuvst::platform::WideToUtf8String(element.c_str());
    return bytes;
}

// The shared server this host knows of, guarded by g_sharedLock (ConnectEffectFactory and
// ReleaseEffectFactory), and the class object of its one session, kept while a factory of it is out: every
// factory, so every effect, of the shared server is in that session, and an audio thread reaches all of
// them through one lane (a lane serves one session) instead of waking a server thread per effect.
std::mutex g_sharedLock;
CLSID g_clsidServer {};
uint32_t g_pidServer = 0;
std::atomic<int32_t> g_cFactoryUses {0};
IClassFactory* g_sharedClass = nullptr;
uint32_t g_pidLastStarted = 0;

constexpr uint32_t kReadyWaitMs = 5000;

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The Linux server, or the Windows one (a Winelib program that Wine's loader runs).
constexpr const char* kServerFile[] = {"zuvstserver", "zuvstserver.exe.so"};
constexpr const char* kServerVariable[] = {"ZUVST_SERVER", "ZUVST_WINDOWS_SERVER"};

// Beside the host's program, then where the installed layout puts it (bin beside the library's lib), then
// wherever ZUVST_SERVER (ZUVST_WINDOWS_SERVER) names.
std::string FindServerProgram(bool windows)
{
    const std::string file = kServerFile[windows];
    const std::string besideHost = DirectoryOf(zuvst::platform::ModuleFilePath(nullptr)) + file;
    if (zuvst::platform::IsExecutableFile(besideHost)) return besideHost;
    const std::string library = DirectoryOf(
        zuvst::platform::ModuleFilePath(reinterpret_cast<void*>(&ConnectEffectFactory)));
    if (!library.empty()) {
        const std::string installed = library + "../bin/" + file;
        if (zuvst::platform::IsExecutableFile(installed)) return installed;
    }
    const char* named = std::getenv(kServerVariable[windows]);
    if (named && zuvst::platform::IsExecutableFile(named)) return named;
    return besideHost; // not there either: the start fails as it would for any missing program
}

// Socket files of servers whose process is gone (a server that crashed or was killed leaves its own): a
// server's name carries its process id.
void RemoveDeadServerSockets()
{
    using namespace zuvst;
    const CLSID base = ServerClassId(0);
    for (const std::string& name : platform::RendezvousNames()) {
        unsigned data1 = 0, data2 = 0, data3 = 0;
        unsigned rest[8] = {};
        if (name.size() != 38 ||
            std::sscanf(name.c_str(), "{%8X-%4X-%4X-%2X%2X-%2X%2X%2X%2X%2X%2X}", &data1, &data2, &data3, &rest[0],
                        &rest[1], &rest[2], &rest[3], &rest[4], &rest[5], &rest[6], &rest[7]) != 11)
            continue;
        bool server = data2 == base.Data2 && data3 == base.Data3;
        for (int i = 0; i < 8; ++i) server = server && rest[i] == base.Data4[i];
        const uint32_t pid = data1 ^ base.Data1;
        if (server && !platform::ProcessAlive(pid))
            platform::RemoveSocketFile(platform::RendezvousDirectory() + "/" + name);
    }
}

// Ends a server this host started, and removes its socket file at once: the process cannot remove it itself,
// and until it is reaped no other process can have its id (which names the socket).
void EndServerProcess(uint32_t pid)
{
    using namespace zuvst;
    if (Faultgrove_EndProcess(pid) == 0)
        platform::RemoveSocketFile(platform::RendezvousPath(ps::GuidText(ServerClassId(pid))));
}

// Starts the server program (the Windows one when `windows`) under the ready event `eventName`, monitored
// before it runs, and waits for the event. *pid is the started process (0 when none could be started); true
// when it signalled ready in time.
bool LaunchServer(const std::string& eventName, const WCHAR* vendor, const WCHAR* product, bool windows, uint32_t* pid)
{
    using namespace zuvst;
    *pid = 0;
    const std::string server = FindServerProgram(windows);
    platform::WineSetup wine;
    if (windows) {
        // Wine is made ready before the server's own start, whose limit does not cover making a prefix.
        std::string why;
        if (!platform::IsExecutableFile(server))
            why = "there is no " + server + " (it is built where Wine's development tools are installed)";
        else if (platform::PrepareWine(&wine, &why))
            why.clear();
        if (!why.empty()) {
            std::fprintf(stderr, "zuvst: the Windows server cannot start: %s\n", why.c_str());
            return false;
        }
    }
    RemoveDeadServerSockets();
    const int event = platform::CreateNamedEvent(eventName);
    if (event < 0) return false;
    // The command line is built whole, never cut: a cut one would name the wrong event.
    const std::u16string line = BuildServerCommandLine(platform::PathToWideString(server.c_str()),
                                                       platform::Utf8ToWideString(eventName.c_str()), vendor, product);
    std::vector<std::string> argv;
    // Wine's loader runs the Windows server in the same process (the process id the host watches).
    if (windows) argv.push_back(wine.loader);
    for (const std::u16string& element : SplitCommandLine(line)) argv.push_back(ArgumentBytes(element));
    const std::string& program = windows ? wine.loader : server;
    platform::HeldProcess process;
    if (!platform::StartHeldProcess(program, argv, &process, wine.environment)) {
        platform::CloseNamedEvent(event, eventName);
        return false;
    }
    *pid = process.pid;
    Faultgrove_StartMonitoringProcess(process.pid);
    platform::ReleaseHeldProcess(&process);
    const bool ready = platform::WaitNamedEvent(event, kReadyWaitMs);
    platform::CloseNamedEvent(event, eventName);
    return ready;
}

HRESULT StartServer(const WCHAR* vendor, const WCHAR* product, HRESULT firstStatus)
{
    uint32_t pid = 0;
    const bool ready = LaunchServer("KelvadiVstServerEvent_" + std::to_string(zuvst::platform::CurrentProcessId()),
                                    vendor, product, false, &pid);
    if (!pid) return firstStatus;
    // A server that misses the wait is still remembered: the next call finds it once it is up.
    g_clsidServer = zuvst::ServerClassId(pid);
    g_pidServer = pid;
    g_pidLastStarted = pid;
    if (!ready) {
        Faultgrove_StopMonitoringProcess(pid);
        return firstStatus;
    }
    return S_OK;
}

// Private servers: each start has a ready event of its own (host pid and a counter), and the servers are
// known by process id only, so starts, releases and ends on several threads need no other shared state.
std::atomic<uint32_t> g_privateStarts {0};
// Started by StartPrivateServer and not yet released: the class object through which the caller's lock on
// the server is held (the lifetime rule would end a server once its last effect is gone, and a worker wants
// its server from one file to the next).
std::mutex g_privateLock;
std::map<uint32_t, IClassFactory*> g_privateServers;

HRESULT StartPrivate(bool windows, REFIID riid, void** ppv, const WCHAR* vendor, const WCHAR* product,
                     uint32_t* serverPid);

bool IsPrivateServer(uint32_t pid)
{
    std::lock_guard<std::mutex> g(g_privateLock);
    return g_privateServers.count(pid) != 0;
}

// Starts a server under an event name of its own and waits for it; on success *pid is the running server.
HRESULT StartPrivateProcess(const WCHAR* vendor, const WCHAR* product, bool windows, uint32_t* pid)
{
    constexpr HRESULT kServerExecFailure = ZU_HR(0x80080005); // CO_E_SERVER_EXEC_FAILURE
    const std::string eventName = "KelvadiVstServerEvent_" + std::to_string(zuvst::platform::CurrentProcessId()) + "_" +
                                  std::to_string(g_privateStarts.fetch_add(1) + 1);
    if (LaunchServer(eventName, vendor, product, windows, pid)) return S_OK;
    if (*pid) {
        // Nobody could find a private server that missed its start again: it is ended, not left running.
        EndServerProcess(*pid);
        Faultgrove_StopMonitoringProcess(*pid);
        *pid = 0;
    }
    return kServerExecFailure;
}

} // namespace

extern "C" {

HRESULT ConnectEffectFactory(BOOL inProcess, REFIID riid, void** ppv, const WCHAR* vendor, const WCHAR* product,
                             uint32_t* serverPid)
{
    if (serverPid) *serverPid = 0;
    // One lock for both ways: the host strings are process-wide, and calls may come from any thread.
    std::lock_guard<std::mutex> lock(g_sharedLock);
    if (inProcess) {
        zuvst::SetHostStrings(vendor, product);
        return CreateEffectFactory(riid, ppv);
    }
    if (ppv) *ppv = nullptr;
    if (!ppv) return E_INVALIDARG;
    if (g_sharedClass) {
        const HRESULT hr = g_sharedClass->CreateInstance(nullptr, riid, ppv);
        if (SUCCEEDED(hr)) {
            g_cFactoryUses.fetch_add(1);
            if (serverPid) *serverPid = g_pidServer;
            return hr;
        }
        // Its server is gone: a fresh session (and server) below.
        g_sharedClass->Release();
        g_sharedClass = nullptr;
    }
    IClassFactory* classObject = nullptr;
    HRESULT hr = zuvst::ps::ConnectClassObject(g_clsidServer, IID_IClassFactory, reinterpret_cast<void**>(&classObject),
                                               nullptr);
    if (FAILED(hr)) {
        hr = StartServer(vendor, product, hr);
        if (FAILED(hr)) return hr;
        hr = zuvst::ps::ConnectClassObject(g_clsidServer, IID_IClassFactory, reinterpret_cast<void**>(&classObject),
                                           nullptr);
        if (FAILED(hr)) {
            Faultgrove_StopMonitoringProcess(g_pidServer);
            return hr;
        }
    }
    hr = classObject->CreateInstance(nullptr, riid, ppv);
    if (SUCCEEDED(hr)) {
        g_cFactoryUses.fetch_add(1);
        if (serverPid) *serverPid = g_pidServer;
        g_sharedClass = classObject; // the session of the factories to come
    } else {
        classObject->Release();
    }
    return hr;
}

HRESULT ReleaseEffectFactory(BOOL inProcess, IUnknown* factory)
{
    if (!factory) return 0;
    HRESULT result = 0;
    IClassFactory* sharedClass = nullptr;
    if (!inProcess) {
        std::lock_guard<std::mutex> lock(g_sharedLock);
        if (g_cFactoryUses.fetch_sub(1) == 1) {
            result = Faultgrove_StopMonitoringProcess(g_pidServer);
            g_clsidServer = CLSID {};
            g_pidServer = 0;
            sharedClass = std::exchange(g_sharedClass, nullptr);
        }
    }
    factory->Release();
    // After the factory: the session ends with the last thing of it this side holds.
    if (sharedClass) sharedClass->Release();
    return result;
}

BOOL IsX86PlugIn(const WCHAR* path)
{
    if (!path) return FALSE;
    return zuvst::platform::IsNativeLibraryFile(PathBytes(path).c_str()) ? TRUE : FALSE;
}

HRESULT ZuGetFileExecutableInfo(const WCHAR* path, ZUVSTEXECUTABLEINFO* info)
{
    using namespace zuvst::platform;
    if (!info) return E_INVALIDARG;
    *info = ZUVSTEXECUTABLEINFO {};
    if (!path) return E_INVALIDARG;
    const ExecutableInfo read = ReadExecutableInfo(PathBytes(path).c_str());
    info->format = read.format == ExecutableFormat::kElf     ? ZUVST_FILE_ELF
                   : read.format == ExecutableFormat::kPe    ? ZUVST_FILE_PE
                   : read.format == ExecutableFormat::kOther ? ZUVST_FILE_OTHER
                                                             : ZUVST_FILE_UNREADABLE;
    info->machine = read.machine;
    // 32-bit Windows libraries would need a 32-bit Windows server, which this machine's Wine cannot run.
    if (IsNativeLibrary(read) || (read.format != ExecutableFormat::kElf && read.format != ExecutableFormat::kPe))
        info->runs = ZUVST_RUNS_NATIVE;
    else if (read.format == ExecutableFormat::kPe && read.machine == kPeMachineAmd64)
        info->runs = ZUVST_RUNS_WINDOWS;
    else
        info->runs = ZUVST_RUNS_NOWHERE;
    const std::string text = DescribeExecutable(read);
    std::snprintf(info->text, sizeof(info->text), "%s", text.c_str());
    return S_OK;
}

HRESULT CreateVstEffect(const WCHAR* path, int32_t uniqueID, REFIID riid, void** ppv)
{
    ZUVSTEXECUTABLEINFO file {};
    ZuGetFileExecutableInfo(path, &file);
    if (file.runs == ZUVST_RUNS_NOWHERE) return ZU_E_BAD_EXE_FORMAT;
    if (file.runs == ZUVST_RUNS_WINDOWS) {
        IZuVstEffectFactory* windowsFactory = nullptr;
        uint32_t pid = 0;
        HRESULT hr = StartPrivateServerFor(path, IID_IZuVstEffectFactory, reinterpret_cast<void**>(&windowsFactory),
                                           nullptr, nullptr, &pid);
        if (FAILED(hr)) return hr;
        hr = windowsFactory->CreateEffect(path, uniqueID, riid, ppv);
        ReleasePrivateServer(pid, windowsFactory); // the effect keeps its server up
        return hr;
    }
    const BOOL inProcess = IsX86PlugIn(path);
    IZuVstEffectFactory* factory = nullptr;
    HRESULT hr = ConnectEffectFactory(inProcess, IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory), nullptr,
                                      nullptr, nullptr);
    if (FAILED(hr)) return hr;
    hr = factory->CreateEffect(path, uniqueID, riid, ppv);
    ReleaseEffectFactory(inProcess, factory);
    return hr;
}

HRESULT RegisterProxyStub(const WCHAR* libraryPath, uint32_t* cookie)
{
    if (cookie) *cookie = 0;
    if (!libraryPath) return E_FAIL;
    const zuvst::platform::LibraryHandle library = zuvst::platform::OpenLibrary(PathBytes(libraryPath).c_str());
    if (!library) return E_FAIL;
    HRESULT hr = E_FAIL;
    uint32_t registered = 0;
    void* infoSymbol = nullptr;
    void* getClassObjectSymbol = nullptr;
    zuvst::platform::FindSymbol(library, "GetProxyDllInfo", &infoSymbol);
    zuvst::platform::FindSymbol(library, "DllGetClassObject", &getClassObjectSymbol);
    auto info = reinterpret_cast<zuvst::ps::GetProxyDllInfoProc>(infoSymbol);
    auto getClassObject = reinterpret_cast<zuvst::ps::DllGetClassObjectProc>(getClassObjectSymbol);
    const zuvst::ps::ProxyFileInfo** list = nullptr;
    const CLSID* clsid = nullptr;
    if (info) info(&list, &clsid);
    if (info && list && clsid && list[0] && list[0]->TableVersion == 2 && getClassObject) {
        IUnknown* object = nullptr;
        hr = getClassObject(*clsid, IID_IUnknown, reinterpret_cast<void**>(&object));
        if (SUCCEEDED(hr)) {
            hr = zuvst::ps::RegisterInProcessClassObject(*clsid, object, &registered);
            for (uint32_t i = 0; SUCCEEDED(hr) && i < list[0]->TableSize; ++i) {
                hr = zuvst::ps::RegisterPSClsid(*list[0]->InterfaceIds[i], *clsid);
                if (FAILED(hr)) {
                    zuvst::ps::RevokeInProcessClassObject(registered);
                    registered = 0;
                }
            }
            object->Release();
        }
    }
    if (FAILED(hr)) zuvst::platform::FreeLibrary(library);
    if (cookie) *cookie = registered;
    return hr;
}

HRESULT GetLastServerEnd(ZUVSTSERVEREND* end)
{
    if (!end) return E_INVALIDARG;
    *end = ZUVSTSERVEREND {g_pidLastStarted, ZUVST_SERVER_UNKNOWN, 0};
    if (!g_pidLastStarted) return S_FALSE;
    Faultgrove_GetProcessEnd(g_pidLastStarted, &end->state, &end->code);
    return S_OK;
}

HRESULT StartPrivateServer(REFIID riid, void** ppv, const WCHAR* vendor, const WCHAR* product, uint32_t* serverPid)
{
    return StartPrivate(false, riid, ppv, vendor, product, serverPid);
}

HRESULT StartPrivateServerFor(const WCHAR* plugInPath, REFIID riid, void** ppv, const WCHAR* vendor,
                              const WCHAR* product, uint32_t* serverPid)
{
    if (serverPid) *serverPid = 0;
    if (ppv) *ppv = nullptr;
    ZUVSTEXECUTABLEINFO info {};
    if (FAILED(ZuGetFileExecutableInfo(plugInPath, &info))) return E_INVALIDARG;
    if (info.runs == ZUVST_RUNS_NOWHERE) return ZU_E_BAD_EXE_FORMAT;
    return StartPrivate(info.runs == ZUVST_RUNS_WINDOWS, riid, ppv, vendor, product, serverPid);
}

} // extern "C"

namespace {

HRESULT StartPrivate(bool windows, REFIID riid, void** ppv, const WCHAR* vendor, const WCHAR* product,
                     uint32_t* serverPid)
{
    if (serverPid) *serverPid = 0;
    if (ppv) *ppv = nullptr;
    if (!ppv) return E_INVALIDARG;
    uint32_t pid = 0;
    HRESULT hr = StartPrivateProcess(vendor, product, windows, &pid);
    if (FAILED(hr)) return hr;
    IClassFactory* classObject = nullptr;
    hr = zuvst::ps::ConnectClassObject(zuvst::ServerClassId(pid), IID_IClassFactory,
                                       reinterpret_cast<void**>(&classObject), nullptr);
    if (SUCCEEDED(hr)) {
        hr = classObject->CreateInstance(nullptr, riid, ppv);
        if (SUCCEEDED(hr)) hr = classObject->LockServer(TRUE);
        if (FAILED(hr)) {
            if (*ppv) static_cast<IUnknown*>(*ppv)->Release();
            *ppv = nullptr;
            classObject->Release();
        }
    }
    if (FAILED(hr)) {
        EndServerProcess(pid);
        Faultgrove_StopMonitoringProcess(pid);
        return hr;
    }
    try {
        std::lock_guard<std::mutex> g(g_privateLock);
        g_privateServers.emplace(pid, classObject);
    } catch (...) {
        classObject->LockServer(FALSE);
        classObject->Release();
        static_cast<IUnknown*>(*ppv)->Release();
        *ppv = nullptr;
        EndServerProcess(pid);
        return E_OUTOFMEMORY;
    }
    if (serverPid) *serverPid = pid;
    return S_OK;
}

} // namespace

extern "C" {

HRESULT ReleasePrivateServer(uint32_t serverPid, IUnknown* factory)
{
    IClassFactory* classObject = nullptr;
    {
        std::lock_guard<std::mutex> g(g_privateLock);
        auto it = g_privateServers.find(serverPid);
        if (it != g_privateServers.end()) {
            classObject = it->second;
            g_privateServers.erase(it);
        }
    }
    if (factory) factory->Release();
    if (!classObject) return E_INVALIDARG;
    classObject->LockServer(FALSE); // answers at once from a server that is gone
    classObject->Release();
    // The server is still watched (and reaped) until it ends by its lifetime rule; its end record stays.
    Faultgrove_StopMonitoringProcess(serverPid);
    return S_OK;
}

HRESULT EndPrivateServer(uint32_t serverPid)
{
    if (!IsPrivateServer(serverPid)) return E_INVALIDARG;
    EndServerProcess(serverPid);
    // The record arrives once the monitor has reaped it; wait for it briefly, so that GetServerEnd right
    // after this call already says how the server ended.
    for (int i = 0; i < 200; ++i) {
        int32_t state = 0;
        Faultgrove_GetProcessEnd(serverPid, &state, nullptr);
        if (state != ZUVST_SERVER_RUNNING) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return S_OK;
}

HRESULT GetServerEnd(uint32_t serverPid, ZUVSTSERVEREND* end)
{
    if (!end) return E_INVALIDARG;
    *end = ZUVSTSERVEREND {serverPid, ZUVST_SERVER_UNKNOWN, 0};
    if (!serverPid) return S_FALSE;
    return Faultgrove_GetProcessEnd(serverPid, &end->state, &end->code) == 0 ? S_OK : S_FALSE;
}

HRESULT SetCallTimeLimit(uint32_t milliseconds)
{
    zuvst::ps::SetThreadCallTimeLimit(milliseconds);
    return S_OK;
}

uint32_t GetCallTimeLimit(void) { return zuvst::ps::ThreadCallTimeLimit(); }

HRESULT SetBlockDeadline(uint32_t microseconds)
{
    zuvst::ps::SetThreadBlockDeadline(microseconds);
    return S_OK;
}

HRESULT PrepareAudioLane(IUnknown* effect, int32_t channels, int32_t frames, int32_t events, uint32_t sysexBytes)
{
    using zuvst::ps::BulkBytes;
    if (!effect || channels < 0 || channels > ZUVST_MAX_CHANNELS || frames <= 0 || frames > ZUVST_MAX_BLOCK_FRAMES ||
        events < 0 || events > ZUVST_MAX_BLOCK_EVENTS || sysexBytes > ZUVST_MAX_SYSEX_BYTES)
        return E_INVALIDARG;
    zuvst::ps::ProxyCore* proxy = zuvst::ps::FindProxy(effect);
    if (!proxy) return S_FALSE;
    const size_t samples = BulkBytes(size_t(channels) * size_t(frames) * sizeof(double));
    const size_t eventBytes = BulkBytes(size_t(events) * sizeof(ZUVSTEVENT)) + BulkBytes(sysexBytes);
    return proxy->PrepareAudio(2 * (samples + eventBytes));
}
}
