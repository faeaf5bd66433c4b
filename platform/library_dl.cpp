// Plug-in libraries of this machine (ELF), through the dynamic loader.
#include "platform/library.h"

#include <dlfcn.h>

#include <cstring>

namespace zuvst::platform {

HRESULT LoadLibrary(const char* path, LibraryHandle* handle)
{
    *handle = nullptr;
    const LoadInProgress marker;
    if (const HRESULT hr = CheckLibraryFile(path); FAILED(hr)) return hr;
    LoaderPath name;
    if (!LoaderName(path, &name)) return ZU_E_MOD_NOT_FOUND;
    void* h = ::dlopen(name.text, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // A library whose own dependency is missing is reported like a missing module.
        const char* err = ::dlerror();
        if (err && std::strstr(err, "cannot open shared object file") && !std::strstr(err, path))
            return ZU_E_MOD_NOT_FOUND;
        return ZU_E_BAD_EXE_FORMAT;
    }
    *handle = h;
    return S_OK;
}

LibraryHandle AdoptAbandonedLibrary(const char* path)
{
    // The abandoned load already counted its reference; drop the one this lookup adds.
    LoaderPath name;
    LibraryHandle handle = path && LoaderName(path, &name) ? ::dlopen(name.text, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)
                                                           : nullptr;
    if (handle) ::dlclose(handle);
    return handle;
}

LibraryHandle OpenLibrary(const char* pathOrName)
{
    return pathOrName ? ::dlopen(pathOrName, RTLD_NOW | RTLD_LOCAL) : nullptr;
}

HRESULT FindSymbol(LibraryHandle handle, const char* name, void** symbol)
{
    *symbol = handle ? ::dlsym(handle, name) : nullptr;
    return *symbol ? S_OK : ZU_E_PROC_NOT_FOUND;
}

void FreeLibrary(LibraryHandle handle)
{
    if (handle) ::dlclose(handle);
}

} // namespace zuvst::platform
