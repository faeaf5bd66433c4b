// The command-line host end to end: every verb against our test plug-ins and Debian's, as a user runs it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sndfile.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kBin = ZUVST_BIN_DIR;
const std::string kPlugins = ZT_PLUGIN_DIR;

struct RunResult {
    int status;
    std::string out;
};

// Runs a command line, standard error joined to standard output.
RunResult Zuvst(const std::string& args)
{
    const std::string command = kBin + "/zuvst " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string Temp(const std::string& name) { return "/tmp/zuvst-cli-" + std::to_string(getpid()) + "-" + name; }

std::string Slurp(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A sound file's samples (none when it cannot be read): what outputs are compared by, as a float file's
// header holds the second it was written (its PEAK chunk).
std::vector<double> SamplesOf(const std::string& file, SF_INFO* info = nullptr)
{
    SF_INFO own {};
    if (!info) info = &own;
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, info);
    std::vector<double> samples(f ? size_t(info->frames * info->channels) : 0);
    if (f) sf_readf_double(f, samples.data(), info->frames);
    if (f) sf_close(f);
    return samples;
}

std::string Tone(int channels = 2)
{
    const std::string file = Temp("tone" + std::to_string(channels) + ".wav");
    const std::string command = kBin + "/zuvst-tone " + file + " 0.5 " + std::to_string(channels) + " > /dev/null";
    EXPECT_EQ(system(command.c_str()), 0);
    return file;
}

} // namespace

TEST(Cli, ProbeParamsAndShellPrintJsonScriptsCanRelyOn)
{
    for (const std::string& plugin : {kPlugins + "/zt_plugin.so", std::string("/usr/lib/vst/MVerb-vst.so")}) {
        for (const char* mode : {"", " --in-process"}) {
            const RunResult probe = Zuvst("probe " + plugin + " --json" + mode);
            EXPECT_EQ(probe.status, 0) << probe.out;
            for (const char* field :
                 {"\"path\":", "\"status\":\"0x00000000\"",
                  "\"name\":", "\"vendor\":", "\"product\":", "\"uniqueId\":", "\"version\":", "\"vendorVersion\":",
                  "\"programs\":", "\"params\":", "\"inputs\":", "\"outputs\":", "\"initialDelay\":", "\"flags\":"})
                EXPECT_NE(probe.out.find(field), std::string::npos) << field << " in " << probe.out;
        }
        const RunResult params = Zuvst("params " + plugin + " --json");
        EXPECT_EQ(params.status, 0);
        EXPECT_EQ(params.out.front(), '[');
        EXPECT_NE(params.out.find("\"index\":0"), std::string::npos) << params.out;
    }
    // Each parameter's range (the displays at 0 and 1 with the label) and its steps where the plug-in says.
    const RunResult units = Zuvst("params " + kPlugins + "/zt_units.so --json");
    EXPECT_EQ(units.status, 0);
    for (const char* field : {"\"range\":{\"low\":\"-60.0 dB\",\"high\":\"0.0 dB\"}", "\"steps\":null",
                              "\"range\":{\"low\":\"Soft\",\"high\":\"Hard\"}"})
        EXPECT_NE(units.out.find(field), std::string::npos) << field << " in " << units.out;
    const RunResult lsp = Zuvst("params /usr/lib/vst/lsp-plugins/limiter-stereo.so");
    if (lsp.status == 0) {
        EXPECT_NE(lsp.out.find("-48.00 dB to 0.00 dB"), std::string::npos) << lsp.out;
        EXPECT_NE(lsp.out.find("off to on, 2 steps"), std::string::npos) << lsp.out;
    }
    const RunResult shell = Zuvst("shell " + kPlugins + "/zt_shell.so --json");
    EXPECT_EQ(shell.status, 0);
    EXPECT_NE(shell.out.find("\"uniqueId\":"), std::string::npos) << shell.out;
    // Exit statuses: 1 for a plug-in that refuses, 2 for a usage error; one line says what failed.
    const RunResult missing = Zuvst("probe /no/such/plugin.so");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("status 0x8007007E"), std::string::npos) << missing.out;
    EXPECT_EQ(Zuvst("probe").status, 2);
    EXPECT_EQ(Zuvst("frobnicate x").status, 2);
    EXPECT_EQ(Zuvst("process " + kPlugins + "/zt_plugin.so only-one-file").status, 2);
    EXPECT_EQ(Zuvst("process x a b --block 0").status, 2);
    EXPECT_EQ(Zuvst("--help").status, 0);
}

TEST(Cli, ProcessGivesTheSameSamplesInAndOutOfProcess)
{
    const std::string tone = Tone();
    for (const std::string& plugin : {kPlugins + "/zt_plugin.so", std::string("/usr/lib/vst/MVerb-vst.so")}) {
        for (const char* type : {"", " --sample-type 32", " --sample-type 18"}) {
            SCOPED_TRACE(plugin + type);
            const std::string a = Temp("a.wav"), b = Temp("b.wav");
            const RunResult out = Zuvst("process " + plugin + " " + tone + " " + a + " --param 0=0.25 --quiet" + type);
            const RunResult in = Zuvst("process " + plugin + " " + tone + " " + b +
                                       " --param 0=0.25 --quiet --in-process" + type);
            EXPECT_EQ(out.status, 0) << out.out;
            EXPECT_EQ(in.status, 0) << in.out;
            EXPECT_NE(out.out.find("in a server process"), std::string::npos) << out.out;
            const std::string fileA = Slurp(a), fileB = Slurp(b);
            EXPECT_GT(fileA.size(), 44u * 1000);
            EXPECT_TRUE(fileA == fileB);
            unlink(a.c_str());
            unlink(b.c_str());
        }
    }
    // The gain plug-in at 0.25 halves the tone: the output is not the input.
    const std::string half = Temp("half.wav");
    EXPECT_EQ(Zuvst("process " + kPlugins + "/zt_plugin.so " + tone + " " + half + " --param 0=0.25 --quiet").status,
              0);
    EXPECT_NE(Slurp(half), Slurp(tone));
    // A mono file through a stereo plug-in, with its tail, into FLAC: the output keeps the file's one channel
    // (with a warning that a plug-in output carrying signal was dropped) unless --out-channels says 2.
    const std::string flac = Temp("mono.flac");
    const RunResult mono = Zuvst("process /usr/lib/vst/MVerb-vst.so " + Tone(1) + " " + flac + " --tail --quiet");
    EXPECT_EQ(mono.status, 0) << mono.out;
    EXPECT_NE(mono.out.find("into " + flac + ": 1 channel(s)"), std::string::npos) << mono.out;
    EXPECT_NE(mono.out.find("warning: "), std::string::npos) << mono.out;
    const RunResult wide = Zuvst("process /usr/lib/vst/MVerb-vst.so " + Tone(1) + " " + flac +
                                 " --tail --quiet --out-channels 2");
    EXPECT_EQ(wide.status, 0) << wide.out;
    EXPECT_NE(wide.out.find("into " + flac + ": 2 channel(s)"), std::string::npos) << wide.out;
    EXPECT_NE(wide.out.find("file 1->in 1+2"), std::string::npos) << wide.out;
    const RunResult bad = Zuvst("process /usr/lib/vst/MVerb-vst.so /no/such.wav " + flac);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("reading /no/such.wav failed"), std::string::npos) << bad.out;
    unlink(half.c_str());
    unlink(flac.c_str());
}

// A chain gives the samples of its plug-ins run one after another through files, each link with its own
// options; a folder of mono, stereo and 6-channel files goes whole through a chain with --channels auto.
TEST(Cli, AChainIsItsPluginsOneAfterAnother)
{
    const std::string mverb = "/usr/lib/vst/MVerb-vst.so", eq = "/usr/lib/vst/ZamEQ2-vst.so",
                      sat = "/usr/lib/vst/ZamAutoSat-vst.so";
    for (const std::string& p : {mverb, eq, sat})
        if (access(p.c_str(), R_OK) != 0) GTEST_SKIP() << p << " is not installed";
    const std::string tone = Tone(), chained = Temp("chained.wav"), one = Temp("one.wav"), two = Temp("two.wav"),
                      three = Temp("three.wav");
    const RunResult chain = Zuvst("process " + mverb + " " + tone + " " + chained + " --param 0=0.7 --quiet --then " +
                                  eq + " --param 10=0.6 --then " + sat + " --channels auto");
    ASSERT_EQ(chain.status, 0) << chain.out;
    EXPECT_NE(chain.out.find("through MVerb (2 in, 2 out) then ZamEQ2 (1 in, 1 out, 2 instances) then"),
              std::string::npos)
        << chain.out;
    EXPECT_NE(chain.out.find("link 2 each: 2 instance(s)"), std::string::npos) << chain.out;
    for (const std::string& step : {"process " + mverb + " " + tone + " " + one + " --param 0=0.7",
                                    "process " + eq + " " + one + " " + two + " --param 10=0.6 --channels each",
                                    "process " + sat + " " + two + " " + three + " --channels auto"}) {
        const RunResult r = Zuvst(step + " --quiet");
        ASSERT_EQ(r.status, 0) << step << ": " << r.out;
    }
    EXPECT_GT(Slurp(chained).size(), 44u * 1000);
    EXPECT_TRUE(Slurp(chained) == Slurp(three));
    // The same chain without its per-link parameter is another sound.
    EXPECT_EQ(Zuvst("process " + mverb + " " + tone + " " + two + " --param 0=0.7 --quiet --then " + eq + " --then " +
                    sat + " --channels auto")
                  .status,
              0);
    EXPECT_FALSE(Slurp(two) == Slurp(three));

    const std::string folder = Temp("mixed"), out = Temp("mixed-out");
    ASSERT_EQ(system(("mkdir -p " + folder + " && cp " + Tone(1) + " " + folder + "/mono.wav && cp " + Tone(6) + " " +
                      folder + "/six.wav && cp " + tone + " " + folder + "/stereo.wav")
                         .c_str()),
              0);
    const RunResult batch = Zuvst("process " + mverb + " " + folder + " -o " + out +
                                  " --channels auto --quiet --then " + eq + " --then " + sat);
    EXPECT_EQ(batch.status, 0) << batch.out;
    EXPECT_NE(batch.out.find("3 file(s): 3 ok"), std::string::npos) << batch.out;
    // Usage: --then takes a plug-in; an unknown option is refused wherever it stands; a policy is one of
    // four words.
    const RunResult bare = Zuvst("process " + mverb + " " + tone + " " + one + " --then");
    EXPECT_EQ(bare.status, 2);
    EXPECT_NE(bare.out.find("--then"), std::string::npos) << bare.out;
    const RunResult stray = Zuvst("process " + mverb + " " + tone + " " + one + " --then " + eq + " --frobnicate");
    EXPECT_EQ(stray.status, 2);
    EXPECT_NE(stray.out.find("--frobnicate is not an option"), std::string::npos) << stray.out;
    EXPECT_EQ(Zuvst("process " + mverb + " " + tone + " " + one + " --channels some").status, 2);
    for (const std::string& f : {chained, one, two, three}) unlink(f.c_str());
    EXPECT_EQ(system(("rm -rf " + folder + " " + out).c_str()), 0);
}

TEST(Cli, PresetSavedByOneRunLoadsIntoTheNext)
{
    const std::string tone = Tone();
    for (bool bank : {false, true}) {
        for (const std::string& plugin : {kPlugins + "/zt_plugin.so", std::string("/usr/lib/vst/MVerb-vst.so")}) {
            SCOPED_TRACE(plugin);
            const std::string preset = Temp(bank ? "p.fxb" : "p.fxp"), a = Temp("a.wav"), b = Temp("b.wav");
            const std::string flag = bank ? " --bank" : "";
            EXPECT_EQ(Zuvst("process " + plugin + " " + tone + " " + a +
                            " --param 0=0.3 --param 1=0.7 --quiet --save " + preset + flag)
                          .status,
                      0);
            const RunResult again = Zuvst("process " + plugin + " " + tone + " " + b + " --quiet --load " + preset +
                                          flag);
            EXPECT_EQ(again.status, 0) << again.out;
            EXPECT_TRUE(Slurp(a) == Slurp(b)) << "the loaded preset gives the first run's sound";
            for (const std::string& f : {preset, a, b}) unlink(f.c_str());
        }
    }
}

TEST(Cli, ScanReportsEveryFileAndLeavesNoProcess)
{
    // Servers that outlive their probes come back to this process, so that none can hide.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string dir = Temp("scan");
    ASSERT_EQ(system(("mkdir -p " + dir + "/sub").c_str()), 0);
    const struct {
        const char* file;
        const char* result;
    } rows[] = {
        {"zt_plugin", "ok"}, {"zt_kill_at_name", "crashed"}, {"zt_init_hang", "timeout"}, {"zt_no_entry", "failed"}};
    for (const auto& row : rows)
        ASSERT_EQ(symlink((kPlugins + "/" + row.file + ".so").c_str(), (dir + "/sub/" + row.file + ".so").c_str()), 0);
    symlink("/usr/lib/vst/MVerb-vst.so", (dir + "/MVerb-vst.so").c_str());
    const RunResult scan = Zuvst("scan " + dir + " --timeout 500 --jobs 2 --json");
    EXPECT_EQ(scan.status, 0) << scan.out;
    for (const auto& row : rows) {
        const size_t at = scan.out.find(std::string(row.file) + ".so\",\"result\":\"");
        ASSERT_NE(at, std::string::npos) << row.file << "\n" << scan.out;
        EXPECT_EQ(scan.out.compare(scan.out.find("\"result\":\"", at) + 10, strlen(row.result), row.result), 0)
            << row.file << "\n"
            << scan.out;
    }
    EXPECT_NE(scan.out.find("was killed by signal 9"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("5 files in"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("2 ok, 1 failed, 1 crashed, 1 timeout"), std::string::npos) << scan.out;
    // Every server has ended: nothing is left to reap after a while.
    bool left = true;
    for (int i = 0; i < 100 && left; ++i) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {}
        left = waitpid(-1, nullptr, WNOHANG) == 0;
        if (left) usleep(50000);
    }
    EXPECT_FALSE(left) << "a server outlived the scan";
    system(("rm -rf " + dir).c_str());
    for (const char* f : {"tone1.wav", "tone2.wav"}) unlink(Temp(f).c_str());
}

// A Windows plug-in (.dll in any case) is found beside the Linux ones and probed in the Windows server.
TEST(Cli, ScanFindsWindowsPluginsBesideLinuxOnes)
{
    const std::string dll = kPlugins + "/zt_plugin.dll";
    if (access(dll.c_str(), F_OK) != 0) GTEST_SKIP() << "the test plug-in was not built for Windows (mingw-w64)";
    const std::string dir = Temp("scan-dll");
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    ASSERT_EQ(symlink(dll.c_str(), (dir + "/Win.DLL").c_str()), 0);
    ASSERT_EQ(symlink((kPlugins + "/zt_plugin.so").c_str(), (dir + "/linux.so").c_str()), 0);
    const RunResult scan = Zuvst("scan " + dir + " --rescan --jobs 2 --json");
    EXPECT_EQ(scan.status, 0) << scan.out;
    EXPECT_NE(scan.out.find("Win.DLL\",\"result\":\"ok\""), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("linux.so\",\"result\":\"ok\""), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("2 ok"), std::string::npos) << scan.out;
    system(("rm -rf " + dir).c_str());
}

// The editor of a Debian plug-in in a window of ours, on a virtual X server: it draws, and closing the
// window ends the program cleanly.
TEST(Cli, EditShowsThePluginsEditorUntilTheWindowCloses)
{
    const std::string display = ":" + std::to_string(90 + getpid() % 100);
    const pid_t xvfb = fork();
    if (xvfb == 0) {
        freopen("/dev/null", "w", stderr);
        execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp", nullptr);
        _exit(127);
    }
    Display* x = nullptr;
    for (int i = 0; i < 100 && !x; ++i) {
        usleep(50000);
        x = XOpenDisplay(display.c_str());
    }
    ASSERT_NE(x, nullptr) << "Xvfb did not start";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t editor = fork();
    if (editor == 0) {
        dup2(out[1], 1);
        setenv("DISPLAY", display.c_str(), 1);
        execl((kBin + "/zuvst").c_str(), "zuvst", "edit", "/usr/lib/vst/MVerb-vst.so", nullptr);
        _exit(127);
    }
    close(out[1]);
    FILE* said = fdopen(out[0], "r");
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof(line), said), nullptr);
    unsigned long window = 0;
    int width = 0, height = 0;
    ASSERT_EQ(sscanf(strstr(line, "window ") ? strstr(line, "window ") : "", "window 0x%lx, %d x %d", &window, &width,
                     &height),
              3)
        << line;
    EXPECT_GT(width, 0);
    EXPECT_GT(height, 0);
    // What the plug-in drew: more than one colour in the window.
    bool drawn = false;
    for (int attempt = 0; attempt < 40 && !drawn; ++attempt) {
        usleep(100000);
        XImage* image = XGetImage(x, Window(window), 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        if (!image) continue;
        const unsigned long first = XGetPixel(image, 0, 0);
        for (int yy = 0; yy < height && !drawn; yy += 3)
            for (int xx = 0; xx < width && !drawn; xx += 3) drawn = XGetPixel(image, xx, yy) != first;
        XDestroyImage(image);
    }
    EXPECT_TRUE(drawn) << "the editor's window stayed blank";
    // Closing the window as a window manager would.
    XEvent close {};
    close.xclient.type = ClientMessage;
    close.xclient.window = Window(window);
    close.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
    XSendEvent(x, Window(window), False, NoEventMask, &close);
    XFlush(x);
    int status = -1;
    for (int i = 0; i < 100; ++i) {
        if (waitpid(editor, &status, WNOHANG) == editor) break;
        usleep(50000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    fclose(said);
    XCloseDisplay(x);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
}

// ---- Every promise of the command line, as a user meets it: a table of cases run through the real binary.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <vector>

#include "midi_file.h"
#include "plugins/test_plugin_control.h"

namespace {

struct Outcome {
    int status = -1; // the exit status, or 128 + the signal
    std::string out; // standard output and standard error together
    double seconds = 0;
};

// Runs zuvst (or another program of ours) with exactly these arguments: any bytes, no shell.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::function<void(pid_t)>& during = nullptr)
{
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv {const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    if (during) during(pid);
    Outcome o;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) o.out.append(buffer, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return o;
}

Outcome RunZuvst(const std::vector<std::string>& args, const std::function<void(pid_t)>& during = nullptr)
{
    return RunProgram(kBin + "/zuvst", args, during);
}

// Servers that outlive their host come back to this process (a child subreaper): every one must end by
// itself within a few seconds (the limit is generous for a loaded machine). True when none is left.
bool NothingLeftBehind(int seconds = 30)
{
    for (int i = 0; i < seconds * 20; ++i) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {}
        if (waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return true;
        usleep(50000);
    }
    return false;
}

std::vector<std::string> FilesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A float WAV (exact samples): a quiet tone, and at `triggerAt` the test plug-in's trigger `what`.
void WriteSignal(const std::string& file, int frames, int triggerAt = -1, float what = 0, float level = 0.25f,
                 int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT)
{
    SF_INFO info {};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = format;
    SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> samples(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i)
        samples[size_t(i) * 2] = samples[size_t(i) * 2 + 1] = level * float(std::sin(i * 0.05));
    if (triggerAt >= 0) {
        samples[size_t(triggerAt) * 2] = kZtTriggerMark;
        samples[size_t(triggerAt + 1) * 2] = what;
    }
    sf_writef_float(f, samples.data(), frames);
    sf_close(f);
}

class CliPromises : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void SetUp() override
    {
        dir = Temp("promises");
        ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
        WriteSignal(dir + "/in.wav", 48000);
        input = Slurp(dir + "/in.wav");
    }
    void TearDown() override { system(("rm -rf " + dir).c_str()); }
    std::string dir, input;
};

} // namespace

TEST_F(CliPromises, EveryCaseSaysWhatHappenedAndLeavesNoFileNorProcess)
{
    const std::string gain = kPlugins + "/zt_plugin.so", mverb = "/usr/lib/vst/MVerb-vst.so";
    const std::string in = dir + "/in.wav", out = dir + "/out.wav";
    WriteSignal(dir + "/kill.wav", 48000, 30000, kZtTriggerKill);
    WriteSignal(dir + "/hang.wav", 48000, 30000, kZtTriggerHang);
    const std::string killInput = Slurp(dir + "/kill.wav"), hangInput = Slurp(dir + "/hang.wav");
    ASSERT_EQ(symlink(in.c_str(), (dir + "/link.wav").c_str()), 0);
    {
        std::ofstream(dir + "/text.wav") << "not audio";
    }
    ASSERT_EQ(RunZuvst({"process", mverb, in, dir + "/other.wav", "--quiet", "--save", dir + "/mverb.fxp"}).status, 0);
    const std::string song = zt::MidiFile({{0, {0x90, 60, 100}}, {96, {0x80, 60, 0}}});
    std::ofstream(dir + "/song.mid") << song;
    std::ofstream(dir + "/cut.mid") << song.substr(0, song.size() - 6);
    std::ofstream(dir + "/text.mid") << "not MIDI";
    std::ofstream(dir + "/late.mid") << zt::MidiFile({{120, {0x90, 60, 100}}}); // at 0.625 s: frame 30000
    ASSERT_EQ(
        RunZuvst({"process", gain, in, dir + "/other.wav", "--quiet", "--bank", "--save", dir + "/gain.fxb"}).status,
        0);
    unlink((dir + "/other.wav").c_str());
    // A fault caught in the plug-in's block; inputs cut short (a WAV whose header announces more, a FLAC that
    // ends early); a loud input; NaN in the input.
    WriteSignal(dir + "/fault.wav", 48000, 30000, kZtTriggerFault);
    WriteSignal(dir + "/noise.flac", 48000, 100, kZtTriggerMark, 0.25f, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    for (const char* name : {"in.wav", "noise.flac"}) {
        const std::string whole = Slurp(dir + "/" + name);
        std::ofstream(dir + "/cut-" + name, std::ios::binary) << whole.substr(0, whole.size() / 3);
    }
    WriteSignal(dir + "/loud.wav", 4800, -1, 0, 0.9f);
    WriteSignal(dir + "/nan.wav", 4800, 100, NAN);
    const std::string longName = dir + "/" + std::string(300, 'x') + ".so";
    // Headers of libraries for machines this one runs nowhere, and of a Windows x86-64 one.
    const auto header = [&](const std::string& name, bool pe, uint16_t machine) {
        std::string bytes(256, '\0');
        if (pe) {
            bytes.replace(0, 2, "MZ");
            bytes[60] = char(128);
            bytes.replace(128, 4, std::string("PE\0\0", 4));
            bytes[132] = char(machine & 0xFF);
            bytes[133] = char(machine >> 8);
        } else {
            bytes = Slurp(mverb).substr(0, 256);
            bytes[18] = char(machine & 0xFF);
            bytes[19] = char(machine >> 8);
        }
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
        return dir + "/" + name;
    };
    const std::string x86Dll = header("x86.dll", true, 0x14C), armSo = header("arm.so", false, 183);
    const std::string x64Dll = header("x64.dll", true, 0x8664);

    const struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> words; // each must appear in what it prints
        std::string output;             // a file that must not exist afterwards ("" none)
    } cases[] = {
        // An output that is the input is refused before anything is opened for writing.
        {{"process", mverb, in, in}, 1, {"writing " + in + " failed", "is the same file as"}, ""},
        {{"process", mverb, in, dir + "/link.wav"}, 1, {"is the same file as"}, ""},
        {{"process", gain, in, out, "--save", in}, 1, {"the preset to save is the same file as"}, out},
        // A server killed halfway, a block that hangs: no output, and the words say which.
        {{"process", gain, dir + "/kill.wav", out, "--quiet"},
         1,
         {"processing with", "server", "was killed by signal 9", "status 0x80010108"},
         out},
        {{"process", gain, dir + "/hang.wav", out, "--quiet", "--timeout", "1000"},
         1,
         {"timed out after 1000 ms", "was ended"},
         out},
        {{"process", gain, dir + "/text.wav", out}, 1, {"reading " + dir + "/text.wav failed"}, out},
        {{"process", kPlugins + "/zt_shell.so", in, out}, 1, {"shell plug-in", "--unique-id"}, out},
        // MIDI that cannot be read is said before the plug-in loads; IN is left out for instruments only.
        {{"process", gain, out, "--midi", dir + "/cut.mid"},
         1,
         {"reading " + dir + "/cut.mid failed: not a standard MIDI file"},
         out},
        {{"process", gain, in, out, "--midi", dir + "/text.mid"}, 1, {"not a standard MIDI file", "MThd"}, out},
        {{"process", gain, out, "--midi", dir + "/song.mid"}, 1, {"is no instrument: give an audio input"}, out},
        {{"process", gain, out}, 2, {"OUT alone with --midi"}, out},
        {{"process", gain, in, out, "--presets", dir}, 2, {"--presets belongs to the batch form"}, out},
        {{"process", gain, in, "--presets", dir, "--load", dir + "/mverb.fxp", "-o", dir}, 2, {"leave out --load"}, ""},
        {{"process", gain, in, dir + "/song.mid", "--midi", dir + "/song.mid", "-o", dir},
         2,
         {"every input is MIDI"},
         ""},
        {{"process", gain, in, out, "--load", dir + "/mverb.fxp"},
         1,
         {"the preset is for plug-in 'MVrb'", "this plug-in is", "status 0x8004E00B"},
         out},
        // Parameters are checked: index in range, value finite, from 0 to 1 or one the plug-in shows (its
        // parser taking any number is not believed past its range), the name close to one of its names.
        {{"process", gain, in, out, "--param", "99=0.5"}, 2, {"has 8 parameter(s)"}, out},
        {{"process", gain, in, out, "--param", "7=nan"}, 2, {"from 0 to 1"}, out},
        {{"process", gain, in, out, "--param", "7=5"},
         2,
         {"Param 7 cannot show 5: it goes from 0.000 dB to 1.000 dB"},
         out},
        {{"process", gain, in, out, "--param", "Nope=0.5"}, 2, {"no parameter named \"Nope\""}, out},
        {{"process", kPlugins + "/zt_units.so", in, out, "--param", "Gian=-6dB"}, 2, {"close names: \"Gain\""}, out},
        {{"process", kPlugins + "/zt_units.so", in, out, "--param", "mode=Loud", "--jobs", "1", "-o", dir + "/units"},
         1,
         {"Mode cannot show \"Loud\"; it shows \"Soft\", \"Medium\" and \"Hard\""},
         ""},
        // Usage errors: a short line with a hint.
        {{"scan", dir, "--jobs", "3x"}, 2, {"--jobs: \"3x\" is not a number", "zuvst scan --help"}, ""},
        {{"scan", dir, "--jobs", "2.5"}, 2, {"2.5 is not a whole number"}, ""},
        {{"probe", gain, "--jobs", "2"}, 2, {"--jobs is not an option of probe"}, ""},
        {{"proces", gain, in, out}, 2, {"unknown verb \"proces\"", "did you mean process"}, out},
        {{"process", gain, in}, 2, {"zuvst process --help"}, ""},
        {{"--version"}, 0, {"zuvst "}, ""},
        {{"process", "--help"}, 0, {"Usage: zuvst process", "--param", "--timeout"}, ""},
        // Errors in words, then the status.
        {{"probe", "/no/such/plugin.so"},
         1,
         {"probing /no/such/plugin.so failed: the file was not found", "status 0x8007007E"},
         ""},
        {{"probe", kPlugins + "/zt_no_entry.so"}, 1, {"no VST 2 entry point", "status 0x8007007F"}, ""},
        {{"probe", in}, 1, {"not a VST 2 plug-in of this machine", "status 0x800700C1"}, ""},
        {{"probe", longName}, 1, {"too long", "status 0x800700CE"}, ""},
        // The file's header says where it runs: nowhere here for another machine's library; a Windows one
        // never in process.
        {{"probe", x86Dll}, 1, {"Windows (PE) library for i386 (32-bit x86)", "no server on this machine"}, ""},
        {{"params", armSo}, 1, {"ELF library for AArch64 (64-bit)", "no server on this machine"}, ""},
        {{"process", x86Dll, in, out}, 1, {"i386 (32-bit x86)"}, out},
        {{"probe", x64Dll, "--in-process"}, 1, {"Windows server only", "leave out --in-process"}, ""},
        {{"process", x64Dll, in, out, "--in-process"}, 1, {"Windows server only"}, out},
        {{"probe", dir}, 1, {"a folder, not a plug-in file", "status 0x8007010B"}, ""},
        {{"probe", kPlugins + "/zt_kill_at_name.so"}, 1, {"server (process", "was killed by signal 9"}, ""},
        // Scan takes only directories that exist.
        {{"scan", dir + "/nonexistent"}, 1, {"scanning " + dir + "/nonexistent failed"}, ""},
        {{"scan", in}, 1, {"not a directory"}, ""},
        // Stand-ins: a plug-in that takes its probe down gets none, a name that is nothing is said so.
        {{"bridge", "add", kPlugins + "/zt_kill_at_name.so", "--to", dir + "/bridged"},
         1,
         {"making a stand-in for", "was killed by signal 9"},
         dir + "/bridged/zt_kill_at_name.so"},
        {{"bridge", "add", dir + "/none.so", "--to", dir + "/bridged"}, 1, {"no such file or folder"}, ""},
        {{"bridge", "remove", "none", "--to", dir + "/bridged"}, 1, {"no stand-in of that name"}, ""},
        {{"bridge"}, 2, {"zuvst bridge --help"}, ""},
        // Targets that are not regular files are written in place, never replaced.
        {{"process", mverb, in, "/dev/null", "--quiet"}, 0, {"into /dev/null"}, ""},
        // A fault in the plug-in's block fails the file, in words.
        {{"process", gain, dir + "/fault.wav", out, "--quiet"},
         1,
         {"processing with", dir + "/fault.wav failed", "crashed inside a call",
          "in the block of frames 29696 to 30719", "status 0x8004E017"},
         out},
        {{"process", gain, dir + "/fault.wav", out, "--quiet", "--midi", dir + "/late.mid"}, // a block with events
         1,
         {"processing with", "in the block of frames 29696 to 30719", "status 0x8004E017"},
         out},
        // An input that is not whole is not taken as whole, unless asked.
        {{"process", gain, dir + "/cut-in.wav", out}, 1, {"cut short", "--accept-truncated"}, out},
        {{"process", gain, dir + "/cut-noise.flac", out, "--quiet"},
         1,
         {"the file ends after", "of the 48000 frames its header announces"},
         out},
        {{"process", gain, dir + "/cut-in.wav", dir + "/kept.wav", "--quiet", "--accept-truncated"},
         0,
         {"warning: " + dir + "/cut-in.wav: the file is cut short", "processed as far as it goes"},
         ""},
        // Warnings a user needs: clipping in an integer output, --tail without a tail, NaN.
        {{"process", gain, dir + "/loud.wav", dir + "/loud.flac", "--quiet", "--param", "0=1"},
         0,
         {"warning: " + dir + "/loud.flac: ", "sample(s) at full scale, clipped or just at the limit (sample type 18"},
         ""},
        {{"process", gain, dir + "/loud.wav", dir + "/loud.flac", "--quiet", "--param", "0=1", "--sample-type", "32"},
         0,
         {"warning: " + dir + "/loud.flac: ", "sample(s) clipped (peak 1.800, +5.1 dBFS)"},
         ""},
        {{"process", gain, in, dir + "/tail.wav", "--quiet", "--tail"},
         0,
         {"warning: the plug-in reports no tail", "--tail-seconds"},
         ""},
        {{"process", gain, dir + "/nan.wav", dir + "/nan-out.wav", "--quiet"},
         0,
         {"1 input sample(s) are NaN or infinite", "the plug-in gave 1 sample(s) that are NaN or infinite"},
         ""},
        // Bad values name themselves, with exit 2.
        {{"process", gain, in, out, "--program", "99"}, 2, {"--program 99: the plug-in has"}, out},
        {{"process", gain, in, out, "--sample-type", "7"}, 2, {"\"7\" is not a host sample type"}, out},
        {{"process", gain, in, out, "--format", "xyz"}, 2, {"\"xyz\" is not an output format"}, out},
        {{"process", gain, in, out, "--load", dir + "/gain.fxb"}, 2, {"is a bank (", "load it with --bank"}, out},
        {{"shell", gain}, 1, {"it is not a shell plug-in"}, ""},
        // Encoding options that do not fit the output, before anything is loaded.
        {{"process", gain, in, out, "--bitrate", "192"}, 2, {"--bitrate applies to MP3, Ogg Vorbis and Opus"}, out},
        {{"process", gain, in, dir + "/o.mp3", "--bitrate", "500"}, 2, {"MP3 takes 8 to 320 kb/s"}, dir + "/o.mp3"},
        {{"process", gain, in, dir + "/o.mp3", "--bitrate", "128", "--quality", "4"},
         2,
         {"give --bitrate or --quality, not both"},
         dir + "/o.mp3"},
        {{"process", gain, in, dir + "/o.ogg", "--bitrate", "128"}, 2, {"Ogg Vorbis takes --quality"}, dir + "/o.ogg"},
        {{"process", gain, in, dir + "/o.ogg", "--quality", "11"}, 2, {"--quality", "11 not in range"}, dir + "/o.ogg"},
        {{"process", gain, in, out, "--dither", "yes"}, 2, {"--dither", "not in {on,off,auto}"}, out},
        {{"process", gain, in, dir + "/o.opus", "--bitrate", "1000"},
         1,
         {"Opus at 48000 Hz with 2 channel(s) takes 12 to 512 kb/s"},
         dir + "/o.opus"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a.size() > 60 ? " <long>" : " " + a;
        SCOPED_TRACE(line);
        const Outcome o = RunZuvst(c.args);
        EXPECT_EQ(o.status, c.status) << o.out;
        for (const std::string& w : c.words) EXPECT_NE(o.out.find(w), std::string::npos) << w << "\n" << o.out;
        if (!c.output.empty()) {
            EXPECT_NE(access(c.output.c_str(), F_OK), 0) << c.output << " was written";
        }
        // The inputs are as they were, and no temporary file is left.
        EXPECT_TRUE(Slurp(in) == input);
        EXPECT_TRUE(Slurp(dir + "/kill.wav") == killInput);
        EXPECT_TRUE(Slurp(dir + "/hang.wav") == hangInput);
        for (const std::string& f : FilesIn(dir)) EXPECT_EQ(f.find("zuvst-tmp"), std::string::npos) << f;
        EXPECT_TRUE(NothingLeftBehind()) << "a process outlived the run";
    }
    struct stat st {};
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null was replaced";
}

// Instruments from MIDI: one file, a batch of MIDI files, and one input through a folder of presets in
// which one kills the plug-in (reported; the batch goes on).
TEST_F(CliPromises, InstrumentsRenderMidiFilesAndPresetFolders)
{
    // Four beats at 120 bpm, each a note.
    std::vector<zt::TimedBytes> notes;
    for (uint32_t beat = 0; beat < 4; ++beat) {
        notes.push_back({beat * 96, {0x90, uint8_t(48 + 7 * beat), 110}});
        notes.push_back({beat * 96 + 80, {0x80, uint8_t(48 + 7 * beat), 0}});
    }
    std::ofstream(dir + "/song.mid") << zt::MidiFile(notes);
    std::ofstream(dir + "/other.MID") << zt::MidiFile({{0, {0x90, 40, 90}}, {48, {0x80, 40, 0}}});
    const Outcome single = RunZuvst(
        {"process", "/usr/lib/vst/Nekobi-vst.so", dir + "/out.wav", "--midi", dir + "/song.mid", "--quiet"});
    ASSERT_EQ(single.status, 0) << single.out;
    EXPECT_NE(single.out.find("8 MIDI event(s)"), std::string::npos) << single.out;
    SF_INFO info {};
    const std::vector<double> music = SamplesOf(dir + "/out.wav", &info);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.frames, 92000 + 96000); // the last note off (tick 368: 1.917 s) and 2 s of tail
    double energy = 0;
    for (double v : music) energy += v * v;
    EXPECT_GT(energy / double(std::max<size_t>(music.size(), 1)), 1e-4) << "silence";

    ASSERT_EQ(mkdir((dir + "/midi-out").c_str(), 0755), 0);
    const Outcome batch = RunZuvst({"process", "/usr/lib/vst/Kars-vst.so", "--midi", dir + "/song.mid",
                                    dir + "/other.MID", "-o", dir + "/midi-out", "--quiet"});
    EXPECT_EQ(batch.status, 0) << batch.out;
    EXPECT_NE(batch.out.find("2 file(s): 2 ok"), std::string::npos) << batch.out;
    EXPECT_EQ(FilesIn(dir + "/midi-out"), (std::vector<std::string> {"other.wav", "song.wav"}));
    const Outcome one = RunZuvst({"process", "/usr/lib/vst/Kars-vst.so", "--midi", dir + "/song.mid", "-o",
                                  dir + "/midi-out", "--format", "flac", "--quiet"});
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(access((dir + "/midi-out/song.flac").c_str(), F_OK), 0) << one.out;
    // A folder of MIDI files beside --midi's file: its files are rendered too, not taken for audio.
    ASSERT_EQ(mkdir((dir + "/midi-folder").c_str(), 0755), 0);
    ASSERT_EQ(link((dir + "/other.MID").c_str(), (dir + "/midi-folder/third.mid").c_str()), 0);
    const Outcome folder = RunZuvst({"process", "/usr/lib/vst/Kars-vst.so", "--midi", dir + "/song.mid",
                                     dir + "/midi-folder", "-o", dir + "/folder-out", "--quiet"});
    EXPECT_EQ(folder.status, 0) << folder.out;
    EXPECT_EQ(FilesIn(dir + "/folder-out"), (std::vector<std::string> {"song.wav", "third.wav"}));

    ASSERT_EQ(mkdir((dir + "/presets").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/sounds").c_str(), 0755), 0);
    std::ofstream(dir + "/presets/quiet.fxp") << zt::Fxp(0x5A74506C, {0.25f});
    std::ofstream(dir + "/presets/deadly.fxp") << zt::Fxp(0x5A74506C, {kZtTriggerKill});
    std::ofstream(dir + "/presets/same.fxp") << zt::Fxp(0x5A74506C, {0.5f});
    const Outcome presets = RunZuvst({"process", kPlugins + "/zt_plugin.so", dir + "/in.wav", "--presets",
                                      dir + "/presets", "-o", dir + "/sounds", "--quiet"});
    EXPECT_EQ(presets.status, 1) << presets.out;
    EXPECT_NE(presets.out.find("deadly.fxp"), std::string::npos) << presets.out;
    EXPECT_NE(presets.out.find("killed by signal 9"), std::string::npos) << presets.out;
    EXPECT_NE(presets.out.find("3 file(s): 2 ok, 1 failed"), std::string::npos) << presets.out;
    EXPECT_EQ(FilesIn(dir + "/sounds"), (std::vector<std::string> {"quiet.wav", "same.wav"}));
    SF_INFO inInfo {}, quietInfo {};
    const std::vector<double> original = SamplesOf(dir + "/in.wav", &inInfo),
                              quiet = SamplesOf(dir + "/sounds/quiet.wav", &quietInfo);
    ASSERT_EQ(quiet.size(), original.size());
    for (size_t i = 0; i < quiet.size(); ++i) ASSERT_EQ(quiet[i], original[i] * 0.5) << i; // the preset's gain
    EXPECT_TRUE(NothingLeftBehind());
}

// A failure leaves an existing output as it was; success replaces it keeping its mode; a new file gets the
// umask's mode.
// A lossy output has the bitrate asked (the default too); a 16-bit output from floats is dithered by one step
// of TPDF noise, the same on every run, and not when asked not to.
TEST_F(CliPromises, EncodingAndDither)
{
    const std::string gain = kPlugins + "/zt_plugin.so";
    WriteSignal(dir + "/long.wav", 48000 * 4);
    const struct {
        std::vector<std::string> options;
        std::string output;
        double lowest, highest; // kb/s
    } sizes[] = {
        {{}, "mp3", 185, 200}, // 192 kb/s by default
        {{"--bitrate", "64"}, "mp3", 60, 70},
        {{"--bitrate", "320"}, "mp3", 315, 330},
        {{"--bitrate", "32"}, "opus", 20, 45},
        {{"--bitrate", "256"}, "opus", 200, 270},
    };
    for (const auto& c : sizes) {
        std::vector<std::string> args = {"process", gain, dir + "/long.wav", dir + "/o." + c.output, "--quiet"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(RunZuvst(args).status, 0);
        const double kbps = double(Slurp(dir + "/o." + c.output).size()) * 8 / 4 / 1000;
        EXPECT_GE(kbps, c.lowest) << c.output << " " << (c.options.empty() ? "" : c.options[1]);
        EXPECT_LE(kbps, c.highest) << c.output << " " << (c.options.empty() ? "" : c.options[1]);
    }
    const auto read16 = [](const std::string& file) {
        SF_INFO info {};
        SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
        std::vector<short> samples(size_t(info.frames * info.channels));
        if (f) sf_readf_short(f, samples.data(), info.frames);
        if (f) sf_close(f);
        return samples;
    };
    // A 16-bit input through the plug-in in floats (--sample-type 32) into 16 bits: dithered unless off. By
    // default the plug-in gets 16-bit samples, and there is nothing to dither.
    WriteSignal(dir + "/in16.wav", 48000, -1, 0, 0.25f, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const struct {
        const char* name;
        std::vector<std::string> options;
    } runs[] = {{"auto", {"--sample-type", "32"}},
                {"again", {"--sample-type", "32"}},
                {"off", {"--sample-type", "32", "--dither", "off"}},
                {"plain", {}}};
    for (const auto& run : runs) {
        std::vector<std::string> args = {"process", gain, dir + "/in16.wav", dir + "/" + run.name + "16.wav",
                                         "--quiet"};
        args.insert(args.end(), run.options.begin(), run.options.end());
        ASSERT_EQ(RunZuvst(args).status, 0) << run.name;
    }
    EXPECT_TRUE(read16(dir + "/plain16.wav") == read16(dir + "/off16.wav"));
    const std::vector<short> dithered = read16(dir + "/auto16.wav"), plain = read16(dir + "/off16.wav");
    ASSERT_EQ(dithered.size(), plain.size());
    EXPECT_TRUE(dithered == read16(dir + "/again16.wav")) << "the dither differs from run to run";
    size_t changed = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_LE(std::abs(dithered[i] - plain[i]), 1) << i;
        changed += dithered[i] != plain[i];
    }
    EXPECT_GT(changed, plain.size() / 6) << "the last bits hardly changed"; // a quarter, for +-1 step of TPDF
}

TEST_F(CliPromises, AnOutputIsReplacedWholeOrNotAtAll)
{
    const std::string gain = kPlugins + "/zt_plugin.so", out = dir + "/out.wav", preset = dir + "/p.fxp";
    WriteSignal(dir + "/kill.wav", 48000, 30000, kZtTriggerKill);
    {
        std::ofstream(out) << "the user's file";
        std::ofstream(preset) << "the user's preset";
    }
    chmod(out.c_str(), 0640);
    const Outcome killed = RunZuvst({"process", gain, dir + "/kill.wav", out, "--save", preset, "--quiet"});
    EXPECT_EQ(killed.status, 1) << killed.out;
    EXPECT_EQ(Slurp(out), "the user's file");
    EXPECT_EQ(Slurp(preset), "the user's preset");
    const Outcome done = RunZuvst({"process", gain, dir + "/in.wav", out, "--save", preset, "--quiet"});
    EXPECT_EQ(done.status, 0) << done.out;
    EXPECT_GT(Slurp(out).size(), 48000u * 8);
    EXPECT_EQ(Slurp(preset).substr(0, 4), "CcnK");
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const mode_t old = umask(027);
    const Outcome fresh = RunZuvst({"process", gain, dir + "/in.wav", dir + "/new.wav", "--quiet"});
    umask(old);
    EXPECT_EQ(fresh.status, 0) << fresh.out;
    ASSERT_EQ(stat((dir + "/new.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A temporary file a killed run left behind is recognised and swept by the next run.
    const std::string stale = dir + "/.out.wav.zuvst-tmp-999999999-1.tmp";
    std::ofstream(stale) << "left by SIGKILL";
    EXPECT_EQ(RunZuvst({"process", gain, dir + "/in.wav", out, "--quiet"}).status, 0);
    EXPECT_NE(access(stale.c_str(), F_OK), 0);
    EXPECT_TRUE(NothingLeftBehind());
}

// Standard input and a FIFO are read once, as streams, and give what the file gives; audio on standard
// output is all that goes there (the summary goes to standard error).
TEST_F(CliPromises, StreamsInAndOut)
{
    const std::string zuvst = "timeout 30 " + kBin + "/zuvst process " + kPlugins + "/zt_plugin.so ";
    const std::string in = dir + "/in.wav";
    ASSERT_EQ(RunZuvst({"process", kPlugins + "/zt_plugin.so", in, dir + "/by-name.wav", "--quiet"}).status, 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    const struct {
        std::string command, output;
    } rows[] = {
        {zuvst + "- " + dir + "/stdin.wav --quiet < " + in, dir + "/stdin.wav"},
        {"(cat " + in + " > " + dir + "/fifo &); " + zuvst + dir + "/fifo " + dir + "/fifo.wav --quiet",
         dir + "/fifo.wav"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(system((row.command + " 2> " + dir + "/said").c_str()), 0) << Slurp(dir + "/said");
        const std::vector<double> got = SamplesOf(row.output);
        EXPECT_FALSE(got.empty());
        EXPECT_TRUE(got == SamplesOf(dir + "/by-name.wav")) << "the stream gives what the file gives";
    }
    // Through a pipe the AU's length is not in its header: a byte of text after the audio would be read as
    // frames.
    ASSERT_EQ(system((zuvst + in + " - --quiet 2> " + dir + "/said | cat > " + dir + "/out.au").c_str()), 0);
    SF_INFO info {};
    SNDFILE* f = sf_open((dir + "/out.au").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    EXPECT_EQ(info.frames, 48000);
    EXPECT_NE(Slurp(dir + "/said").find("into -: 2 channel(s), 48000 frames"), std::string::npos)
        << Slurp(dir + "/said");
    EXPECT_TRUE(NothingLeftBehind());
}

// Ctrl-C in the middle of a long job: exit 130, the target as it was, no temporary file, no server.
TEST_F(CliPromises, CtrlCLeavesEverythingAsItWas)
{
    const std::string out = dir + "/out.wav";
    WriteSignal(dir + "/long.wav", 48000 * 120);
    std::ofstream(out) << "before";
    const Outcome o = RunZuvst({"process", "/usr/lib/vst/MVerb-vst.so", dir + "/long.wav", out, "--quiet"},
                               [&](pid_t pid) {
                                   // Once its temporary file exists, the work is under way.
                                   for (int i = 0; i < 200; ++i) {
                                       bool started = false;
                                       for (const std::string& f : FilesIn(dir))
                                           started = started || f.find("zuvst-tmp") != std::string::npos;
                                       if (started) break;
                                       usleep(20000);
                                   }
                                   kill(pid, SIGINT);
                               });
    EXPECT_EQ(o.status, 130) << o.out;
    EXPECT_EQ(Slurp(out), "before");
    for (const std::string& f : FilesIn(dir)) EXPECT_EQ(f.find("zuvst-tmp"), std::string::npos) << f;
    EXPECT_TRUE(NothingLeftBehind());
}

// The hang kinds of the test plug-ins under every verb, out of process and in: each ends at its limit with
// "timed out", exit 1, and no process left.
TEST_F(CliPromises, EveryHangEndsAtItsLimit)
{
    const std::string in = dir + "/in.wav", out = dir + "/out.wav";
    for (const char* plugin : {"zt_init_hang", "zt_init_hang_masked"}) {
        const std::string path = kPlugins + "/" + plugin + ".so";
        const std::vector<std::vector<std::string>> runs = {
            {"probe", path}, {"shell", path}, {"params", path}, {"process", path, in, out}, {"edit", path},
        };
        for (const auto& base : runs) {
            for (const char* where : {"", "--in-process"}) {
                std::vector<std::string> args = base;
                args.insert(args.end(), {"--timeout", "1000"});
                if (*where) args.push_back(where);
                SCOPED_TRACE(std::string(plugin) + " " + base[0] + " " + where);
                const Outcome o = RunZuvst(args);
                EXPECT_EQ(o.status, 1) << o.out;
                EXPECT_NE(o.out.find("timed out after 1000 ms"), std::string::npos) << o.out;
                // The limit, the second a probe's worker gets, and room for a loaded machine.
                EXPECT_LT(o.seconds, 8.0);
                EXPECT_NE(access(out.c_str(), F_OK), 0);
                EXPECT_TRUE(NothingLeftBehind()) << "a server outlived its host";
            }
        }
    }
}

// Names that are not UTF-8 and names too long for a plug-in's path: found, written under their own bytes,
// or refused; never another file's name.
TEST_F(CliPromises, AnyFileNameWorks)
{
    const std::string plugin = dir + "/caf\xe9.so", preset = dir + "/caf\xe9.fxp", out = dir + "/\xff\xfe.wav";
    ASSERT_EQ(system(("cp " + kPlugins + "/zt_plugin.so '" + plugin + "'").c_str()), 0);
    const Outcome probe = RunZuvst({"probe", plugin, "--json"});
    EXPECT_EQ(probe.status, 0) << probe.out;
    EXPECT_NE(probe.out.find("\"path\":\"" + dir + "/caf\xef\xbf\xbd.so\""), std::string::npos) << probe.out;
    const Outcome saved = RunZuvst({"process", plugin, dir + "/in.wav", out, "--save", preset, "--quiet"});
    EXPECT_EQ(saved.status, 0) << saved.out;
    EXPECT_EQ(FilesIn(dir), (std::vector<std::string> {"caf\xe9.fxp", "caf\xe9.so", "in.wav", "\xff\xfe.wav"}));
    EXPECT_EQ(RunZuvst({"process", plugin, dir + "/in.wav", "/dev/null", "--load", preset, "--quiet"}).status, 0);
    EXPECT_EQ(RunZuvst({"probe", plugin, "--in-process"}).status, 0);
    // A bare file name is the file in the current folder, not a search of the loader's path.
    char* cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const Outcome bare = RunZuvst({"probe", "caf\xe9.so"});
    const Outcome bareInProcess = RunZuvst({"probe", "caf\xe9.so", "--in-process"});
    EXPECT_EQ(chdir(cwd), 0);
    std::free(cwd);
    EXPECT_EQ(bare.status, 0) << bare.out;
    EXPECT_EQ(bareInProcess.status, 0) << bareInProcess.out;
    // zuvst-tone takes --help as a request, not as a file name.
    const Outcome tone = RunProgram(kBin + "/zuvst-tone", {"--help"});
    EXPECT_EQ(tone.status, 0) << tone.out;
    EXPECT_NE(access("--help", F_OK), 0);
    EXPECT_TRUE(NothingLeftBehind());
}

namespace {

// The process ids of this process's children named `name`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name)
{
    std::vector<pid_t> found;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            const pid_t pid = pid_t(std::atoi(e->d_name));
            if (pid <= 0) continue;
            const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos || stat.substr(stat.find('(') + 1, close - stat.find('(') - 1) != name)
                continue;
            int ppid = 0;
            if (sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == parent) found.push_back(pid);
        }
        closedir(d);
    }
    return found;
}

std::string LinkOf(const std::string& path)
{
    char target[512] = {};
    const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

} // namespace

// A server holds nothing of its host but its standard error (its standard output goes there too), and once its
// host is gone it ends within seconds even while its apartment is stuck in a plug-in that blocks every signal.
TEST_F(CliPromises, AServerHoldsNothingOfItsHostAndEndsWithIt)
{
    int out[2], err[2], extra[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    ASSERT_EQ(pipe(extra), 0); // a descriptor the host has open without close-on-exec
    const pid_t zuvst = fork();
    if (zuvst == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execl((kBin + "/zuvst").c_str(), "zuvst", "process", (kPlugins + "/zt_init_hang_masked.so").c_str(),
              (dir + "/in.wav").c_str(), (dir + "/out.wav").c_str(), "--timeout", "60000", nullptr);
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    std::vector<pid_t> servers;
    for (int i = 0; i < 100 && servers.empty(); ++i) {
        usleep(50000);
        servers = ChildrenNamed(zuvst, "zuvstserver");
    }
    ASSERT_EQ(servers.size(), 1u);
    usleep(300000); // inside the plug-in's load by now
    const std::string fds = "/proc/" + std::to_string(servers[0]) + "/fd/";
    EXPECT_EQ(LinkOf(fds + "1"), LinkOf(fds + "2")) << "standard output is standard error";
    EXPECT_EQ(LinkOf(fds + "0"), "/dev/null");
    for (const std::string& fd : FilesIn(fds)) {
        const std::string target = LinkOf(fds + fd);
        if (fd != "2" && fd != "1") {
            EXPECT_EQ(target.find("pipe:"), std::string::npos) << "fd " << fd << " " << target;
        }
    }
    kill(zuvst, SIGKILL);
    waitpid(zuvst, nullptr, 0);
    // Nothing keeps the host's standard output open: its reader sees the end at once.
    const auto start = std::chrono::steady_clock::now();
    char buffer[256];
    while (read(out[0], buffer, sizeof(buffer)) > 0) {}
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    close(out[0]);
    close(err[0]);
    close(extra[0]);
    close(extra[1]);
    // The server ends by itself within the grace it gives a stuck apartment.
    const auto wait = std::chrono::steady_clock::now();
    EXPECT_TRUE(NothingLeftBehind(10));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - wait).count(), 6.0);
}

// Scan: named paths must be directories; each file once by its canonical path, reported where it was found;
// results as they come, sorted only when asked; a shell's sub-plug-ins; the usual places by default.
TEST_F(CliPromises, ScanCanBeTrusted)
{
    const std::string tree = dir + "/tree";
    ASSERT_EQ(system(("mkdir -p " + tree + "/a " + tree + "/b").c_str()), 0);
    ASSERT_EQ(symlink((kPlugins + "/zt_plugin.so").c_str(), (tree + "/a/gain.so").c_str()), 0);
    ASSERT_EQ(symlink((kPlugins + "/zt_plugin.so").c_str(), (tree + "/b/again.so").c_str()), 0);
    ASSERT_EQ(symlink((kPlugins + "/zt_shell.so").c_str(), (tree + "/b/shell.so").c_str()), 0);
    ASSERT_EQ(symlink(tree.c_str(), (tree + "/a/loop").c_str()), 0); // a loop back to the top
    const Outcome scan = RunZuvst({"scan", tree, "--json", "--jobs", "2"});
    EXPECT_EQ(scan.status, 0) << scan.out;
    EXPECT_NE(scan.out.find("2 files in"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("\"path\":\"" + tree + "/a/gain.so\""), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("\"canonicalPath\":\"" + kPlugins + "/zt_plugin.so\""), std::string::npos) << scan.out;
    EXPECT_EQ(scan.out.find("again.so"), std::string::npos) << "the same file twice\n" << scan.out;
    EXPECT_NE(scan.out.find("\"subPlugins\":[{\"uniqueId\":"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("\"name\":\"Sub Two\""), std::string::npos) << scan.out;
    // --sort: path order.
    const Outcome sorted = RunZuvst({"scan", tree, "--sort"});
    EXPECT_EQ(sorted.status, 0) << sorted.out;
    EXPECT_LT(sorted.out.find("/a/gain.so"), sorted.out.find("/b/shell.so")) << sorted.out;
    EXPECT_NE(sorted.out.find("sub-plug-in 'ZtS1'"), std::string::npos) << sorted.out;
    // Without a directory: the folders of VST_PATH (one missing, skipped).
    setenv("VST_PATH", (dir + "/missing:" + tree + "/b").c_str(), 1);
    const Outcome fromEnv = RunZuvst({"scan"});
    unsetenv("VST_PATH");
    EXPECT_EQ(fromEnv.status, 0) << fromEnv.out;
    EXPECT_NE(fromEnv.out.find("2 files in"), std::string::npos) << fromEnv.out;
    // Each result is out before the scan ends: a slow file at the end does not hold back the first.
    ASSERT_EQ(symlink((kPlugins + "/zt_init_hang.so").c_str(), (tree + "/b/zz_hang.so").c_str()), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        execl((kBin + "/zuvst").c_str(), "zuvst", "scan", (tree + "/b").c_str(), "--timeout", "2000", nullptr);
        _exit(127);
    }
    close(pipeFds[1]);
    FILE* lines = fdopen(pipeFds[0], "r");
    char first[512] = {};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NE(fgets(first, sizeof(first), lines), nullptr);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.8) << first;
    // Ctrl-C now: exit 130, nothing left behind.
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(lines);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    EXPECT_TRUE(NothingLeftBehind());
}

// The soak of parallel probes: 200 copies of the test plug-in, four at once, five times: every one ok (a
// server that ends by its lifetime rule after answering is no crash).
TEST_F(CliPromises, ParallelScanSoak)
{
#if defined(ZUVST_SANITIZED)
    GTEST_SKIP() << "the soak runs in the normal build";
#endif
    const std::string copies = dir + "/copies";
    ASSERT_EQ(system(("mkdir -p " + copies).c_str()), 0);
    const std::string plugin = Slurp(kPlugins + "/zt_plugin.so");
    for (int i = 0; i < 200; ++i) std::ofstream(copies + "/p" + std::to_string(i) + ".so", std::ios::binary) << plugin;
    for (int round = 0; round < 5; ++round) {
        const Outcome o = RunZuvst({"scan", copies, "--jobs", "4", "--rescan"});
        EXPECT_EQ(o.status, 0);
        const std::string summary = o.out.substr(o.out.rfind("200 files"));
        EXPECT_NE(summary.find("200 ok, 0 failed, 0 crashed, 0 timeout"), std::string::npos) << o.out;
        std::printf("soak round %d: %s", round + 1, summary.c_str());
    }
    EXPECT_TRUE(NothingLeftBehind());
}

// The editor on a virtual X server: a plug-in without one is refused at once; --load before it opens, size
// hints from its rectangle, a window destroyed from outside (an X error for the host) ends it cleanly, and
// --save keeps the preset whole.
TEST_F(CliPromises, TheEditorWindowBehaves)
{
    const std::string display = ":" + std::to_string(190 + getpid() % 100);
    const pid_t xvfb = fork();
    if (xvfb == 0) {
        freopen("/dev/null", "w", stderr);
        execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp", nullptr);
        _exit(127);
    }
    Display* x = nullptr;
    for (int i = 0; i < 400 && !x; ++i) {
        usleep(50000);
        x = XOpenDisplay(display.c_str());
    }
    // Whatever fails below, no X server nor editor outlives the test (they would hold its output open).
    pid_t editor = -1;
    struct Cleanup {
        pid_t& editor;
        pid_t xvfb;
        ~Cleanup()
        {
            if (editor > 0) kill(editor, SIGKILL);
            kill(xvfb, SIGTERM);
            unsetenv("DISPLAY");
        }
    } cleanup {editor, xvfb};
    ASSERT_NE(x, nullptr) << "Xvfb did not start";
    setenv("DISPLAY", display.c_str(), 1);
    const Outcome none = RunZuvst({"edit", kPlugins + "/zt_plugin.so"});
    EXPECT_EQ(none.status, 1) << none.out;
    EXPECT_NE(none.out.find("the plug-in has no editor"), std::string::npos) << none.out;
    EXPECT_LT(none.seconds, 30.0); // it ends, not waiting for a window

    const std::string mverb = "/usr/lib/vst/MVerb-vst.so", loaded = dir + "/in.fxp", saved = dir + "/out.fxp";
    ASSERT_EQ(RunZuvst({"process", mverb, dir + "/in.wav", "/dev/null", "--param", "0=0.3", "--param", "Mix=0.7",
                        "--save", loaded, "--quiet"})
                  .status,
              0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    editor = fork();
    if (editor == 0) {
        dup2(out[1], 1);
        execl((kBin + "/zuvst").c_str(), "zuvst", "edit", mverb.c_str(), "--load", loaded.c_str(), "--save",
              saved.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    FILE* said = fdopen(out[0], "r");
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof(line), said), nullptr);
    unsigned long window = 0;
    int width = 0, height = 0;
    ASSERT_EQ(sscanf(strstr(line, "window ") ? strstr(line, "window ") : "", "window 0x%lx, %d x %d", &window, &width,
                     &height),
              3)
        << line;
    XSizeHints hints {};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x, Window(window), &hints, &supplied));
    EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
    EXPECT_EQ(hints.min_width, width);
    EXPECT_EQ(hints.max_height, height);
    EXPECT_EQ(access(saved.c_str(), F_OK), -1) << "saved before the editor closed";
    // Another client destroys the window: zuvst's next requests on it are X errors, which it must survive.
    usleep(300000);
    XDestroyWindow(x, Window(window));
    XFlush(x);
    int status = -1;
    for (int i = 0; i < 600; ++i) {
        if (waitpid(editor, &status, WNOHANG) == editor) {
            editor = -1;
            break;
        }
        usleep(50000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    fclose(said);
    EXPECT_TRUE(Slurp(saved) == Slurp(loaded)) << "the preset loaded before the editor opened is the one saved";
    for (const std::string& f : FilesIn(dir)) EXPECT_EQ(f.find("zuvst-tmp"), std::string::npos) << f;
    XCloseDisplay(x);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    EXPECT_TRUE(NothingLeftBehind());
}
