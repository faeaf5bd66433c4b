#include "platform/module_path.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>

namespace zuvst::platform {

namespace {
// The file mapped at an address, as the kernel names it: absolute whatever name the library was loaded by.
std::string MappedFile(const void* address)
{
    FILE* maps = ::fopen("/proc/self/maps", "re");
    if (!maps) return {};
    const auto at = reinterpret_cast<uintptr_t>(address);
    char line[PATH_MAX + 256];
    std::string found;
    while (found.empty() && ::fgets(line, sizeof(line), maps)) {
        uintptr_t from = 0, to = 0;
        int pathAt = 0;
        if (::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %*s %n", &from, &to, &pathAt) < 2 || pathAt == 0)
            continue;
        if (at < from || at >= to || line[pathAt] != '/') continue;
        found = line + pathAt;
        while (!found.empty() && (found.back() == '\n' || found.back() == ' ')) found.pop_back();
    }
    ::fclose(maps);
    return found;
}
} // namespace

std::string ModuleFilePath(const void* address)
{
    if (address) {
        Dl_info info {};
        if (::dladdr(address, &info) && info.dli_fname && info.dli_fname[0]) {
            if (info.dli_fname[0] == '/') return info.dli_fname;
            // Loaded by a relative name (a relative LD_LIBRARY_PATH or run path): the kernel's name of the
            // mapping, else the name resolved against the working directory.
            std::string mapped = MappedFile(address);
            if (!mapped.empty()) return mapped;
            if (char* resolved = ::realpath(info.dli_fname, nullptr)) {
                std::string path(resolved);
                std::free(resolved);
                return path;
            }
        }
    }
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

void* OpenLanguageModule(const char* path) { return ::fopen(path, "rbe"); }

void CloseLanguageModule(void* module)
{
    if (module) ::fclose(static_cast<FILE*>(module));
}

} // namespace zuvst::platform
