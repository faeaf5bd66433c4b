// Loading plug-in libraries; failures come back as the statuses the interfaces report.
#ifndef ZUVST_PLATFORM_LIBRARY_H
#define ZUVST_PLATFORM_LIBRARY_H

#include <string>

#include "zuvst/types.h"

namespace zuvst::platform {

// One reference to a loaded library, owned by whoever got it (LoadLibrary, AdoptAbandonedLibrary) and
// given back with FreeLibrary. Freeing runs the library's own teardown: call it under a guard.
using LibraryHandle = void*;

// Loads a plug-in library (UTF-8 path; in the Windows server a Windows library, the path as Linux names it;
// a bare file name is the file in the current folder, never a search of the loader's path). A missing file
// gives ZU_E_MOD_NOT_FOUND, a folder ZU_E_DIRECTORY, a file that is not a loadable library of this
// architecture ZU_E_BAD_EXE_FORMAT.
HRESULT LoadLibrary(const char* path, LibraryHandle* handle);
// The handle of a library whose load was abandoned inside its own initialisation, holding the reference
// that load took, so that freeing it unloads the library; null when the library is not loaded.
LibraryHandle AdoptAbandonedLibrary(const char* path);
// Loads one of our own libraries (the proxy library a host names), without the plug-in bookkeeping above;
// a bare name is searched for as the dynamic loader does. Null when it cannot be loaded.
LibraryHandle OpenLibrary(const char* pathOrName);
// A missing symbol gives ZU_E_PROC_NOT_FOUND.
HRESULT FindSymbol(LibraryHandle handle, const char* name, void** symbol);
void FreeLibrary(LibraryHandle handle);

// Threads inside LoadLibrary, that is inside the dynamic loader with its lock held while the library's
// own initialisation runs. A thread that was given up there (marked abandoned) and has not left makes
// every later load in the process wait for ever.
void MarkThreadAbandoned(uintptr_t threadToken);
bool AbandonedLoadInProgress();
// Marks the calling thread as inside the loader (for the loaders of plug-in libraries) for its scope.
struct LoadInProgress {
    LoadInProgress();
    ~LoadInProgress();
    LoadInProgress(const LoadInProgress&) = delete;
    LoadInProgress& operator=(const LoadInProgress&) = delete;
};
// For the loaders of plug-in libraries: the file a path names, checked before it is loaded (ZU_E_MOD_NOT_FOUND
// when missing, ZU_E_DIRECTORY for a folder, else S_OK), and the name to give the loader. A loader searches
// its path for a name without a slash: a plug-in named by its bare file name is the file in the current
// folder, as everywhere else.
// The name is kept in the caller's frame, not on the heap: a load that faults jumps past that frame, and
// nothing there may need a destructor. False for a path too long to hold (stat refuses those anyway).
HRESULT CheckLibraryFile(const char* path);
struct LoaderPath {
    char text[4096 + 3];
};
bool LoaderName(const char* path, LoaderPath* name);
// Forgets the calling thread's load in progress, for a thread that jumped out of one.
void ForgetLoadInProgress();
// A thread that ends forgets both marks, so that a later thread with the same id starts clean.
void ForgetThreadMarks();

// The dynamic loader's own locks as the calling thread holds them. A fault inside a library's own
// initialisation leaves the loader's locks held by the faulting thread, and every other thread that
// loads a library or starts a thread would wait for them for ever; restoring a snapshot taken before
// the load gives back what the abandoned load took.
struct LoaderLocks {
    static constexpr int kMax = 8;
    void* mutex[kMax] = {};
    unsigned count[kMax] = {};
    int n = 0;
};
LoaderLocks CaptureLoaderLocks();
// Returns how many lock levels were given back.
int RestoreLoaderLocks(const LoaderLocks& before);

} // namespace zuvst::platform

#endif
