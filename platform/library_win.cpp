// Plug-in libraries of the Windows server: Windows libraries, loaded by Wine, named by their Linux paths.
#include "platform/library.h"

#include "platform/win32.h"

namespace zuvst::platform {

HRESULT LoadLibrary(const char* path, LibraryHandle* handle)
{
    *handle = nullptr;
    const LoadInProgress marker;
    if (const HRESULT hr = CheckLibraryFile(path); FAILED(hr)) return hr;
    LoaderPath name;
    if (!LoaderName(path, &name)) return ZU_E_MOD_NOT_FOUND;
    uint32_t error = 0;
    *handle = win32::LoadModule(name.text, &error);
    if (*handle) return S_OK;
    // A library whose own dependency is missing is reported like a missing module.
    if (error == win32::kErrorModNotFound || error == win32::kErrorFileNotFound || error == win32::kErrorPathNotFound)
        return ZU_E_MOD_NOT_FOUND;
    return ZU_E_BAD_EXE_FORMAT;
}

LibraryHandle AdoptAbandonedLibrary(const char* path)
{
    LoaderPath name;
    return path && LoaderName(path, &name) ? win32::LoadedModule(name.text) : nullptr;
}

// The Windows server loads plug-ins only; a proxy library is a host's business.
LibraryHandle OpenLibrary(const char*) { return nullptr; }

HRESULT FindSymbol(LibraryHandle handle, const char* name, void** symbol)
{
    *symbol = win32::FindExport(handle, name);
    return *symbol ? S_OK : ZU_E_PROC_NOT_FOUND;
}

void FreeLibrary(LibraryHandle handle) { win32::ReleaseModule(handle); }

} // namespace zuvst::platform
