// Routines a host links to reach an effect factory, in its own process or in a server.
// Every routine that hands out an interface pointer gives the caller one reference, released as each says.
#ifndef ZUVST_LAUNCHER_H
#define ZUVST_LAUNCHER_H

#include "zuvst/interfaces.h"

extern "C" {

ZUVST_EXPORT extern const IID IID_IUnknown;            // {00000000-0000-0000-C000-000000000046}
ZUVST_EXPORT extern const IID IID_IClassFactory;       // {00000001-0000-0000-C000-000000000046}
ZUVST_EXPORT extern const IID IID_IStream;             // {0000000C-0000-0000-C000-000000000046}
ZUVST_EXPORT extern const IID IID_IZuVstEffectFactory; // {5C2A7E91-3B6D-4F08-9E14-7A0C2B5D61F3}
ZUVST_EXPORT extern const IID IID_IZuVstEffect;        // {A17F0C3E-62B9-4D85-B3C2-19E4F7A08D56}
ZUVST_EXPORT extern const IID IID_IZuVstMaster;        // {7B94E2D1-8C05-4A6F-91D3-E25C0F4B8A17}
ZUVST_EXPORT extern const IID IID_IZuVstEffect2;       // {3E8D51A6-0F47-4C92-A51B-6ED2934F07C8}
ZUVST_EXPORT extern const IID IID_IZuVstMaster2;       // {C46B2F07-9A31-4E5D-8B72-1DF03C6AE594}
ZUVST_EXPORT extern const IID IID_IZuVstEffect3;       // {48418AFB-2086-4917-9807-D11CA021966C}

// Makes a factory in this process; the caller releases it (Release).
ZUVST_EXPORT HRESULT CreateEffectFactory(REFIID riid, void** ppv);

// Gets a factory: in this process, or from the shared server process (started when none runs). Give it back
// with ReleaseEffectFactory and the same inProcess, which releases it and, with the last factory of the
// shared server, stops watching that server. Every factory of the shared server is in one session with it
// (so one audio lane per host thread serves all its effects). Any thread.
ZUVST_EXPORT HRESULT ConnectEffectFactory(BOOL inProcess, REFIID riid, void** ppv, const WCHAR* vendor,
                                          const WCHAR* product, uint32_t* serverPid);
ZUVST_EXPORT HRESULT ReleaseEffectFactory(BOOL inProcess, IUnknown* factory);

// Creates an effect in this process when the plug-in is of this process's own format, in a Windows server of its
// own for a Windows x86-64 library, else in the shared server; ZU_E_BAD_EXE_FORMAT for a library no server here
// runs. The caller releases it.
ZUVST_EXPORT HRESULT CreateVstEffect(const WCHAR* path, int32_t uniqueID, REFIID riid, void** ppv);

// True for a library of the running process's own format and machine.
ZUVST_EXPORT BOOL IsX86PlugIn(const WCHAR* path);

// Where a plug-in file runs, read from its executable header: an ELF library of this machine in this process or
// the Linux server, a Windows (PE) x86-64 library in the Windows server (under Wine); a Windows library for
// another machine (32-bit x86 among them) or an ELF library of another machine nowhere here. A file that is not
// an executable goes to the Linux server, which reports what it is.
enum : int32_t { ZUVST_RUNS_NATIVE = 0, ZUVST_RUNS_WINDOWS = 1, ZUVST_RUNS_NOWHERE = 2 };
enum : int32_t { ZUVST_FILE_UNREADABLE = 0, ZUVST_FILE_OTHER = 1, ZUVST_FILE_ELF = 2, ZUVST_FILE_PE = 3 };
struct ZUVSTEXECUTABLEINFO {
    int32_t format;   // ZUVST_FILE_*
    uint16_t machine; // the ELF or PE machine field (0 for other files)
    int32_t runs;     // ZUVST_RUNS_*
    char text[80];    // the format and machine in words, UTF-8: "a Windows (PE) library for i386 (32-bit x86)"
};
// S_OK with *info filled; E_INVALIDARG for a null argument.
ZUVST_EXPORT HRESULT ZuGetFileExecutableInfo(const WCHAR* path, ZUVSTEXECUTABLEINFO* info);

ZUVST_EXPORT HRESULT RegisterProxyStub(const WCHAR* libraryPath, uint32_t* cookie);

// How the last server this process started ended, as the crash-report library recorded it.
enum : int32_t { ZUVST_SERVER_RUNNING = 0, ZUVST_SERVER_EXITED = 1, ZUVST_SERVER_KILLED = 2, ZUVST_SERVER_UNKNOWN = 3 };
struct ZUVSTSERVEREND {
    uint32_t pid;  // 0: no server was started
    int32_t state; // ZUVST_SERVER_*
    int32_t code;  // the exit code, or the number of the signal that ended it
};
ZUVST_EXPORT HRESULT GetLastServerEnd(ZUVSTSERVEREND* end);

// The time limit of every call the calling thread makes into a server (a control call, a block of
// Process, a load), in milliseconds; ZUVST_NO_TIME_LIMIT (the default) waits as long as the call takes.
// A call past its limit returns RPC_E_TIMEOUT; its session is then lost and its server ended, which ends
// every other effect this host holds in that server too (they answer RPC_E_DISCONNECTED from then on).
enum : uint32_t { ZUVST_NO_TIME_LIMIT = 0xFFFFFFFFu };
ZUVST_EXPORT HRESULT SetCallTimeLimit(uint32_t milliseconds);
ZUVST_EXPORT uint32_t GetCallTimeLimit(void);

// A server of the caller's own, beside the shared one: each start makes a fresh server process and hands
// back its factory and process id. Safe from several threads at once; a crash of one private server leaves
// every other server working. A server not up within 5 s is ended and the start answers
// CO_E_SERVER_EXEC_FAILURE (0x80080005).
// The caller holds a lock on the server, which keeps it up between effects. ReleasePrivateServer gives back
// the lock and the factory (the server then ends by its lifetime rule once nothing it serves remains); call
// it also after EndPrivateServer. E_INVALIDARG for a process id StartPrivateServer did not hand out (the
// factory is released all the same).
// EndPrivateServer kills the process at once (its effects answer RPC_E_DISCONNECTED) and returns once its
// end is recorded (at most about a second).
// GetServerEnd reads how a server this process started (private or shared) ended, by its process id;
// S_FALSE with ZUVST_SERVER_UNKNOWN for a process this host never started.
ZUVST_EXPORT HRESULT StartPrivateServer(REFIID riid, void** ppv, const WCHAR* vendor, const WCHAR* product,
                                        uint32_t* serverPid);
// StartPrivateServer for the server that runs this plug-in file (ZuGetFileExecutableInfo): the Windows
// server for a Windows library, after Wine is made ready (the first time ever that makes its prefix, allowed two
// minutes; a cold start of Wine is allowed 30 s; the server's own start then has the 5 s of any server);
// ZU_E_BAD_EXE_FORMAT (0x800700C1) for a file no server here runs.
ZUVST_EXPORT HRESULT StartPrivateServerFor(const WCHAR* plugInPath, REFIID riid, void** ppv, const WCHAR* vendor,
                                           const WCHAR* product, uint32_t* serverPid);
ZUVST_EXPORT HRESULT ReleasePrivateServer(uint32_t serverPid, IUnknown* factory);
ZUVST_EXPORT HRESULT EndPrivateServer(uint32_t serverPid);
ZUVST_EXPORT HRESULT GetServerEnd(uint32_t serverPid, ZUVSTSERVEREND* end);

// A status in words, as one line of UTF-8 without the status itself ("the plug-in file was not found").
// Writes at most capacity bytes, terminator included; returns the length of the whole text.
ZUVST_EXPORT int32_t DescribeStatus(HRESULT status, char* text, int32_t capacity);
}

#endif
