/*
 * Keeps two process-wide tables of thread tokens, one for threads inside the dynamic loader and
 * one for threads given up there, so that AbandonedLoadInProgress can tell when a given-up load
 * still holds the loader. It also checks plug-in paths and forms the name handed to the loader.
 * Under glibc it walks the loader's global state for the recursive mutexes the calling thread
 * owns: CaptureLoaderLocks snapshots them before a load, and RestoreLoaderLocks, called on the
 * same thread after that load was abandoned, unlocks every level above the snapshot. The tables
 * are fixed arrays of atomics where zero marks a free slot, so no lock guards them.
 */
#include "platform/library.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace zuvst::platform {

namespace {

constexpr int kLoadSlots = 64;
std::atomic<uintptr_t> g_loading[kLoadSlots];   // threads inside the loader
std::atomic<uintptr_t> g_abandoned[kLoadSlots]; // threads the probe worker gave up

uintptr_t Self() { return static_cast<uintptr_t>(::pthread_self()); }

// Takes the first zero slot by compare-exchange; when all 64 slots are taken the token is simply
// not recorded.
void Claim(std::atomic<uintptr_t>* table, uintptr_t token)
{
    for (int i = 0; i < kLoadSlots; ++i) {
        uintptr_t expected = 0;
        if (table[i].compare_exchange_strong(expected, token)) return;
    }
}

// Clears only the first slot holding the token, so a thread claimed twice still has one entry
// left.
void Drop(std::atomic<uintptr_t>* table, uintptr_t token)
{
    for (int i = 0; i < kLoadSlots; ++i) {
        uintptr_t expected = token;
        if (table[i].compare_exchange_strong(expected, 0)) return;
    }
}

} // namespace

LoadInProgress::LoadInProgress() { Claim(g_loading, Self()); }
LoadInProgress::~LoadInProgress() { Drop(g_loading, Self()); }

void MarkThreadAbandoned(uintptr_t threadToken) { Claim(g_abandoned, threadToken); }

// True when some token sits in both tables, comparing each busy loading slot with all 64 abandoned
// slots.
bool AbandonedLoadInProgress()
{
    for (int i = 0; i < kLoadSlots; ++i) {
        const uintptr_t t = g_loading[i].load();
        if (!t) continue;
        for (int j = 0; j < kLoadSlots; ++j)
            if (g_abandoned[j].load() == t) return true;
    }
    return false;
}

void ForgetLoadInProgress() { Drop(g_loading, Self()); }

HRESULT CheckLibraryFile(const char* path)
{
    struct stat st {};
    if (!path || !*path || ::stat(path, &st) != 0) return ZU_E_MOD_NOT_FOUND;
    return S_ISDIR(st.st_mode) ? ZU_E_DIRECTORY : S_OK;
}

bool LoaderName(const char* path, LoaderPath* name)
{
    // A bare "plugin.so" becomes "./plugin.so", while "/opt/p.so" or "sub/p.so" pass unchanged.
    const char* prefix = std::strchr(path, '/') ? "" : "./";
    const size_t p = std::strlen(prefix), n = std::strlen(path);
    // The buffer holds 4099 bytes: a bare name of 4096 characters gives 4098 characters plus the
    // terminator and fits, while one of 4097 characters is refused.
    if (p + n >= sizeof(name->text)) return false;
    std::memcpy(name->text, prefix, p);
    std::memcpy(name->text + p, path, n + 1);
    return true;
}

void ForgetThreadMarks()
{
    Drop(g_loading, Self());
    Drop(g_abandoned, Self());
}

namespace {

// The loader keeps its locks, recursive mutexes, in its global state object; we find the ones this
// thread owns by their owner field.
struct LoaderState {
    char* base = nullptr;
    size_t size = 0;
};

const LoaderState& FindLoaderState()
{
    // Looked up once; a missing symbol or symbol entry leaves base null, so lock walks find
    // nothing.
    static const LoaderState state = [] {
        LoaderState s;
#if defined(__GLIBC__)
        void* sym = ::dlsym(RTLD_DEFAULT, "_rtld_global");
        Dl_info info {};
        void* extra = nullptr;
        if (sym && ::dladdr1(sym, &info, &extra, RTLD_DL_SYMENT) && extra) {
            s.base = static_cast<char*>(sym);
            s.size = static_cast<const ElfW(Sym)*>(extra)->st_size;
        }
#endif
        return s;
    }();
    return state;
}

template <class F> void ForEachOwnedLoaderLock(F&& f)
{
#if defined(__GLIBC__)
    const auto [base, size] = FindLoaderState();
    if (!base) return;
    const int tid = static_cast<int>(::gettid());
    // Every suitably aligned offset is read as a mutex; only one owned by this thread's kernel id,
    // recursive, locked and counted at least once is passed on.
    for (size_t off = 0; off + sizeof(pthread_mutex_t) <= size; off += alignof(pthread_mutex_t)) {
        auto* m = reinterpret_cast<pthread_mutex_t*>(base + off);
        if (m->__data.__owner == tid && m->__data.__kind == PTHREAD_MUTEX_RECURSIVE_NP && m->__data.__lock != 0 &&
            m->__data.__count >= 1)
            f(m);
    }
#else
    (void)f;
#endif
}

} // namespace

LoaderLocks CaptureLoaderLocks()
{
    LoaderLocks locks;
    ForEachOwnedLoaderLock([&](pthread_mutex_t* m) {
        // Only the first eight owned locks are recorded.
        if (locks.n == LoaderLocks::kMax) return;
        locks.mutex[locks.n] = m;
        locks.count[locks.n++] = m->__data.__count;
    });
    return locks;
}

int RestoreLoaderLocks(const LoaderLocks& before)
{
    int released = 0;
    ForEachOwnedLoaderLock([&](pthread_mutex_t* m) {
        // A lock absent from the snapshot keeps nothing: all its levels are unlocked.
        unsigned keep = 0;
        for (int i = 0; i < before.n; ++i)
            if (before.mutex[i] == m) keep = before.count[i];
        // Snapshot count 1 and current count 3 give two unlocks, adding 2 to the result.
        for (unsigned held = m->__data.__count; held > keep; --held, ++released) ::pthread_mutex_unlock(m);
    });
    return released;
}

} // namespace zuvst::platform
