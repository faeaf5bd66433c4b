// Where hosts and servers meet: a directory another user prepared is never used, a server's socket does not
// outlive it, and the library finds its own file whatever name it was loaded by.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "oop/oop_support.h"
#include "platform/ipc.h"
#include "platform/module_path.h"
#include "platform/sync.h"
#include "zuvstps/apartment.h"
#include "zuvstwrap/server_start.h"

namespace {

using namespace zuvst;

bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Runs one test of this program in a child with the environment given; its exit status.
int RunChild(const char* test, const std::vector<std::string>& environment)
{
    const pid_t child = fork();
    if (child == 0) {
        for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
        unsetenv("ZUVST_RENDEZVOUS");
        const std::string filter = std::string("--gtest_filter=") + test;
        execl("/proc/self/exe", "marshal_tests", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// In the child: the usual directory is not to be trusted, so a private one of its own serves.
TEST(RendezvousChild, APrivateDirectoryOfItsOwn)
{
    if (!getenv("ZT_RENDEZVOUS_CHILD")) GTEST_SKIP() << "run by Rendezvous.*";
    const std::string dir = platform::RendezvousDirectory();
    ASSERT_EQ(dir.rfind("/tmp/zuvst-" + std::to_string(geteuid()) + "-", 0), 0u) << dir;
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(getenv("ZUVST_RENDEZVOUS"), nullptr); // kept by the library, not written into our environment
    // The socket a killed server left behind goes when the next server starts.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string stale = platform::RendezvousPath(ps::GuidText(ServerClassId(uint32_t(gone))));
    platform::CloseFd(platform::ListenAt(stale));
    ASSERT_TRUE(Exists(stale));
    uint32_t pid = 0;
    {
        ServerFactory server;
        ASSERT_EQ(server.status, S_OK);
        pid = server.pid;
        EXPECT_FALSE(Exists(stale));
        // The server was started with the directory in its environment.
        std::ifstream environment("/proc/" + std::to_string(pid) + "/environ");
        std::string all((std::istreambuf_iterator<char>(environment)), std::istreambuf_iterator<char>());
        EXPECT_NE(all.find(std::string("ZUVST_RENDEZVOUS=") + dir + '\0'), std::string::npos);
        TestPlugin plugin;
        IZuVstEffect* effect = server.Create(plugin.path);
        ASSERT_NE(effect, nullptr);
        ZUVSTEFFECTINFO info {};
        EXPECT_EQ(effect->GetInfo(&info), S_OK);
        effect->Release();
    }
    // Its last server gone, the directory goes too.
    ASSERT_TRUE(ProcessGone(pid, 10000));
    const uint64_t deadline = platform::MonotonicMillis() + 5000;
    while (Exists(dir) && platform::MonotonicMillis() < deadline) usleep(20000);
    EXPECT_FALSE(Exists(dir));
}

TEST(Rendezvous, AnotherUsersDirectoryIsNeverUsed)
{
    struct Row {
        const char* name;
        std::function<void(const std::string&)> prepare; // makes <runtime>/zuvst
    };
    const Row rows[] = {
        {"a link", [](const std::string& at) { ASSERT_EQ(symlink("/tmp", at.c_str()), 0); }},
        {"a directory others may enter",
         [](const std::string& at) {
             ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
             ASSERT_EQ(chmod(at.c_str(), 0777), 0);
         }},
        {"a file", [](const std::string& at) { platform::CloseFd(open(at.c_str(), O_CREAT | O_WRONLY, 0600)); }},
    };
    for (const Row& row : rows) {
        char runtime[] = "/tmp/zt-runtime-XXXXXX";
        ASSERT_NE(mkdtemp(runtime), nullptr);
        row.prepare(std::string(runtime) + "/zuvst");
        EXPECT_EQ(RunChild("RendezvousChild.*", {std::string("XDG_RUNTIME_DIR=") + runtime, "ZT_RENDEZVOUS_CHILD=1"}),
                  0)
            << row.name;
        const std::string at = std::string(runtime) + "/zuvst";
        struct stat st {};
        if (lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            rmdir(at.c_str());
        else
            unlink(at.c_str());
        rmdir(runtime);
    }
}

// A library loaded by a relative name still knows its own absolute path.
TEST(ModulePath, ALibraryLoadedByARelativeName)
{
    const std::string file = PluginFile("zt_plugin");
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(file.c_str(), resolved), nullptr);
    const std::string directory = file.substr(0, file.rfind('/'));
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(directory.c_str()), 0);
    void* library = dlopen(("./" + file.substr(file.rfind('/') + 1)).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_NE(library, nullptr);
    void* symbol = dlsym(library, "zutest_control");
    ASSERT_NE(symbol, nullptr);
    Dl_info info {};
    ASSERT_NE(dladdr(symbol, &info), 0);
    EXPECT_NE(info.dli_fname[0], '/'); // what the loader remembers is relative
    EXPECT_EQ(platform::ModuleFilePath(symbol), std::string(resolved));
    dlclose(library);
}

} // namespace
