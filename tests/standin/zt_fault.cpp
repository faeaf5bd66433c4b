// Sets the test plug-in's fault in a block, in the control file every process that loads it shares
// (ZT_CONTROL_FILE): zt_fault PLUGIN KIND, KIND a ZtFault number (0 none).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "plugins/test_plugin_control.h"

int main(int argc, char** argv)
{
    void* plugin = argc == 3 && std::getenv("ZT_CONTROL_FILE") ? dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!plugin) {
        std::fprintf(stderr, "usage: ZT_CONTROL_FILE=FILE zt_fault PLUGIN KIND\n");
        return 2;
    }
    reinterpret_cast<ZtResetProc>(dlsym(plugin, "zutest_reset"))();
    ZtControl* control = reinterpret_cast<ZtControlProc>(dlsym(plugin, "zutest_control"))();
    control->faultKind = std::atoi(argv[2]);
    control->faultWhere = ZT_AT_PROCESS;
    return 0;
}
