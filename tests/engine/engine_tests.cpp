// The engine: a batch with crashing and hanging files, the channel rules, delay compensation, rates and
// formats, through the test plug-in and the distribution's plug-ins.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zuvst/engine.h>
#include <zuvst/launcher.h>
#include <zuvst/parameters.h>
#include <zuvst/scan_cache.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "plugins/test_plugin_control.h"
#include "midi_file.h"

namespace fs = std::filesystem;
using namespace zuvst::engine;

namespace {

const std::string kPlugin = std::string(ZT_PLUGIN_DIR) + "/zt_plugin.so";

// The test plug-in's control block, shared with every server through a file, set before anything loads it.
ZtControl* Control()
{
    static ZtControl* control = [] {
        static const std::string file = "/tmp/zt-engine-control-" + std::to_string(getpid());
        setenv("ZT_CONTROL_FILE", file.c_str(), 1);
        void* lib = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto get = lib ? reinterpret_cast<ZtControlProc>(dlsym(lib, "zutest_control")) : nullptr;
        auto reset = lib ? reinterpret_cast<ZtResetProc>(dlsym(lib, "zutest_reset")) : nullptr;
        if (reset) reset();
        return get ? get() : nullptr;
    }();
    return control;
}
struct RemoveControl {
    ~RemoveControl() { unlink(("/tmp/zt-engine-control-" + std::to_string(getpid())).c_str()); }
} g_removeControl;

struct TempDir {
    fs::path path;
    TempDir()
    {
        char t[] = "/tmp/zuvst-engine-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

std::string Slurp(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAudio(const std::string& path, int channels, int rate, const std::vector<double>& samples,
                int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT)
{
    SF_INFO info {};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    sf_writef_double(f, samples.data(), sf_count_t(samples.size() / size_t(channels)));
    sf_close(f);
}

struct Read {
    SF_INFO info {};
    std::vector<double> samples;
};
Read ReadAudio(const std::string& path)
{
    Read r;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &r.info);
    if (!f) return r;
    r.samples.resize(size_t(r.info.frames * r.info.channels));
    r.samples.resize(size_t(sf_readf_double(f, r.samples.data(), r.info.frames) * r.info.channels));
    sf_close(f);
    return r;
}

// Each channel a constant of its own (0.1 for channel 1, 0.2 for channel 2, ...).
std::vector<double> Constants(int channels, int frames, int silentChannel = -1)
{
    std::vector<double> s(size_t(channels * frames));
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) s[size_t(f * channels + c)] = c == silentChannel ? 0.0 : 0.1 * (c + 1);
    return s;
}

// Servers this process started and that have not been reaped.
int ServerChildren()
{
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const size_t close = text.rfind(')');
        if (close == std::string::npos || text.find("(zuvstserver)") == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == getpid()) ++n;
    }
    return n;
}
bool NoServerLeft(int ms)
{
    for (int i = 0; i < ms / 20; ++i) {
        if (ServerChildren() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ServerChildren() == 0;
}

struct InProcess {
    IZuVstEffectFactory* factory = nullptr;
    InProcess() { CreateEffectFactory(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory)); }
    ~InProcess()
    {
        if (factory) factory->Release();
    }
};

void SetChannels(int in, int out, int delay = 0)
{
    ZtControl* c = Control();
    ASSERT_NE(c, nullptr);
    c->numInputs = in;
    c->numOutputs = out;
    c->initialDelay = delay;
    for (float& p : c->params) p = 0.5f; // gain 1
}

// A few hundred short files, among them files that kill the plug-in's server, files that hang it and
// one that is no audio at all: every good file comes out sample-exact, every bad one is reported with its
// reason, the batch finishes and no server is left.
TEST(Batch, CrashesAndHangsAmongManyFiles)
{
    SetChannels(2, 2);
    TempDir dir;
    fs::create_directories(dir / "in/sub");
    fs::create_directories(dir / "out");
    constexpr int kFiles = 240, kFrames = 2400;
    std::map<std::string, std::string> bad; // input -> the result expected
    std::vector<std::string> inputs;
    for (int i = 0; i < kFiles; ++i) {
        std::vector<double> s(2 * kFrames);
        for (int f = 0; f < kFrames; ++f) {
            s[size_t(2 * f)] = std::sin(0.01 * f * (i + 1)) * 0.5;
            s[size_t(2 * f + 1)] = std::cos(0.013 * f + i) * 0.25;
        }
        const bool kill = i % 60 == 17, hang = i == 101 || i == 202;
        if (kill || hang) {
            s[size_t(2 * 1500)] = kZtTriggerMark;
            s[size_t(2 * 1501)] = kill ? kZtTriggerKill : kZtTriggerHang;
        }
        const std::string name = (i % 2 ? "in/sub/" : "in/") + std::to_string(i) + ".wav";
        WriteAudio(dir / name, 2, 48000, s);
        if (kill) bad[dir / name] = "crashed";
        if (hang) bad[dir / name] = "timeout";
    }
    std::ofstream(dir / "in/notes.wav") << "not audio";
    bad[dir / "in/notes.wav"] = "failed";

    BatchOptions o;
    o.render.plugin = kPlugin;
    o.render.timeoutMs = 1500;
    o.inputs = {dir / "in"};
    o.outputDir = dir / "out";
    o.jobs = 2;
    o.retries = 1;
    o.report = dir / "report.jsonl";
    int64_t lastDone = 0;
    bool ordered = true;
    const BatchResult r = RunBatch(o, [&](const BatchProgress& p) {
        ordered = ordered && p.done == lastDone + 1 && p.total == kFiles + 1;
        lastDone = p.done;
    });
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_TRUE(r.stopped.empty()) << r.stopped;
    EXPECT_TRUE(ordered);
    EXPECT_EQ(lastDone, kFiles + 1);
    ASSERT_EQ(r.files.size(), size_t(kFiles + 1));
    EXPECT_EQ(r.failed, int64_t(bad.size()));
    EXPECT_EQ(r.ok, int64_t(kFiles + 1 - bad.size()));
    for (const FileResult& f : r.files) {
        auto it = bad.find(f.input);
        if (it != bad.end()) {
            EXPECT_EQ(OutcomeName(f.outcome), it->second) << f.input << ": " << f.reason;
            EXPECT_FALSE(fs::exists(f.output)) << f.output;
            if (it->second == "crashed") {
                EXPECT_NE(f.reason.find("killed by signal 9"), std::string::npos) << f.reason;
            }
            if (it->second == "timeout") {
                EXPECT_NE(f.reason.find("timed out"), std::string::npos) << f.reason;
            }
            if (it->second != "failed") {
                EXPECT_EQ(f.attempts, 2) << f.input; // retried once on a fresh server
            }
            continue;
        }
        ASSERT_EQ(f.outcome, Outcome::Ok) << f.input << ": " << f.reason;
        EXPECT_EQ(f.attempts, 1) << f.input; // a worker's server serves file after file
        // The tree is mirrored and every sample comes back as it went in (gain 1, float all the way).
        EXPECT_EQ(fs::relative(f.output, dir / "out"), fs::relative(f.input, dir / "in"));
        const Read in = ReadAudio(f.input), out = ReadAudio(f.output);
        ASSERT_EQ(out.info.channels, 2);
        ASSERT_EQ(out.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT) << f.output;
        ASSERT_EQ(out.samples, in.samples) << f.output;
    }
    // The report: one object per file, every field there.
    std::ifstream report(dir / "report.jsonl");
    std::string line;
    int lines = 0, reportedBad = 0;
    while (std::getline(report, line)) {
        const auto j = nlohmann::json::parse(line);
        for (const char* key : {"input", "output", "result", "reason", "seconds"}) EXPECT_TRUE(j.contains(key)) << line;
        if (j["result"] != "ok") ++reportedBad;
        ++lines;
    }
    EXPECT_EQ(lines, kFiles + 1);
    EXPECT_EQ(reportedBad, int(bad.size()));
    // No temporary file is left anywhere, and no server.
    for (const auto& e : fs::recursive_directory_iterator(dir / "out"))
        EXPECT_EQ(e.path().filename().string().find("zuvst-tmp-"), std::string::npos) << e.path();
    EXPECT_TRUE(NoServerLeft(10000));

    // A second run with --skip-existing touches nothing it did before and finds the bad ones again.
    o.skipExisting = true;
    o.report.clear();
    o.retries = 0;
    const BatchResult again = RunBatch(o);
    EXPECT_EQ(again.skipped, int64_t(kFiles + 1 - bad.size()));
    EXPECT_EQ(again.failed, int64_t(bad.size()));
    EXPECT_TRUE(NoServerLeft(10000));
}

// A batch through a chain of two plug-ins (the test plug-in at gain 2, then a copy of it at gain 1): every
// file sample-exact through both in one pass; a file that kills the second link's server names that plug-in,
// and the chain's servers are started afresh for the retry and the files after it.
TEST(Batch, ThroughAChainACrashNamesItsLink)
{
    SetChannels(2, 2);
    TempDir dir;
    fs::create_directories(dir / "in");
    const std::string second = dir / "second.so";
    fs::copy_file(kPlugin, second);
    constexpr int kFiles = 8, kFrames = 2400, kKilled = 3;
    for (int i = 0; i < kFiles; ++i) {
        std::vector<double> s(2 * kFrames);
        for (int f = 0; f < kFrames; ++f) s[size_t(2 * f)] = s[size_t(2 * f + 1)] = std::sin(0.01 * f * (i + 1)) * 0.25;
        if (i == kKilled) { // halved: the first link passes the marks on whole
            s[size_t(2 * 1500)] = kZtTriggerMark / 2;
            s[size_t(2 * 1501)] = kZtTriggerKill / 2;
        }
        WriteAudio(dir / ("in/" + std::to_string(i) + ".wav"), 2, 48000, s);
    }
    BatchOptions o;
    o.render.plugin = kPlugin;
    o.render.paramTexts = {"0=1"};
    o.render.then.resize(1);
    o.render.then[0].plugin = second;
    o.render.timeoutMs = 3000;
    o.inputs = {dir / "in"};
    o.outputDir = dir / "out";
    o.jobs = 1;
    const BatchResult r = RunBatch(o);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.ok, kFiles - 1);
    for (const FileResult& f : r.files) {
        if (f.input == dir / ("in/" + std::to_string(kKilled) + ".wav")) {
            EXPECT_EQ(f.outcome, Outcome::Crashed) << f.reason;
            EXPECT_NE(f.reason.find("processing with " + second), std::string::npos) << f.reason;
            EXPECT_NE(f.reason.find("killed by signal 9"), std::string::npos) << f.reason;
            EXPECT_EQ(f.attempts, 2);
            continue;
        }
        ASSERT_EQ(f.outcome, Outcome::Ok) << f.input << ": " << f.reason;
        const Read in = ReadAudio(f.input), out = ReadAudio(f.output);
        ASSERT_EQ(out.samples.size(), in.samples.size());
        for (size_t k = 0; k < in.samples.size(); ++k) ASSERT_EQ(out.samples[k], 2 * in.samples[k]) << f.output;
    }
    EXPECT_TRUE(NoServerLeft(10000));
}

// A cancel in the middle of a hang: the batch returns at once, leaves no partial output and no server.
TEST(Batch, CancelStopsCleanly)
{
    SetChannels(2, 2);
    TempDir dir;
    fs::create_directories(dir / "out");
    std::vector<std::string> inputs;
    for (int i = 0; i < 6; ++i) {
        std::vector<double> s(2 * 4800, 0.25);
        s[2 * 100] = kZtTriggerMark;
        s[2 * 101] = kZtTriggerHang;
        inputs.push_back(dir / ("h" + std::to_string(i) + ".wav"));
        WriteAudio(inputs.back(), 2, 48000, s);
    }
    BatchOptions o;
    o.render.plugin = kPlugin;
    o.render.timeoutMs = 60000;
    o.inputs = inputs;
    o.outputDir = dir / "out";
    o.jobs = 2;
    o.report = dir / "report.jsonl";
    std::atomic<bool> cancel {false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        cancel = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    const BatchResult r = RunBatch(o, {}, &cancel);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.ok, 0);
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    // The report lists every input in order: the two under way cancelled, the others not started.
    std::ifstream report(dir / "report.jsonl");
    std::vector<std::string> listed;
    std::map<std::string, int> results;
    for (std::string line; std::getline(report, line);) {
        const auto j = nlohmann::json::parse(line);
        listed.push_back(j["input"]);
        ++results[j["result"]];
    }
    EXPECT_EQ(listed, inputs);
    EXPECT_EQ(results, (std::map<std::string, int> {{"cancelled", 2}, {"not started", 4}}));
    EXPECT_TRUE(NoServerLeft(10000));
}

// Usage mistakes of a batch: one line, nothing written.
TEST(Batch, Refusals)
{
    TempDir dir;
    WriteAudio(dir / "a.wav", 1, 48000, std::vector<double>(100, 0.1));
    fs::create_directories(dir / "x");
    WriteAudio(dir / "x/a.wav", 1, 48000, std::vector<double>(100, 0.1));
    BatchOptions o;
    o.render.plugin = kPlugin;
    o.inputs = {dir / "a.wav"};
    o.outputDir = dir / "a.wav/out";
    EXPECT_NE(RunBatch(o).error.find("the output folder " + dir / "a.wav/out" + " cannot be made"), std::string::npos);
    if (geteuid() != 0) {
        fs::create_directories(dir / "locked");
        fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        o.outputDir = dir / "locked";
        EXPECT_NE(RunBatch(o).error.find("cannot be written (Permission denied)"), std::string::npos);
    }
    // The report is never a file the batch reads or writes.
    o.outputDir = dir / "x";
    for (const std::string& report : {dir / "a.wav", dir / "x/a.wav", kPlugin, dir / "x"}) {
        o.report = report;
        EXPECT_NE(RunBatch(o).error.find("which it would destroy"), std::string::npos) << report;
    }
    o.report.clear();
    EXPECT_EQ(ReadAudio(dir / "a.wav").info.frames, 100);
    o.inputs = {dir / "a.wav", dir / "x/a.wav"};
    o.render.save = dir / "p.fxp";
    EXPECT_NE(RunBatch(o).error.find("--save"), std::string::npos);
    // Two inputs of one name: the second is refused, the first written.
    fs::create_directories(dir / "out");
    o.render.save.clear();
    o.outputDir = dir / "out";
    const auto plan = PlanBatch(o.inputs, o.outputDir, "");
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_TRUE(plan[0].error.empty());
    EXPECT_NE(plan[1].error.find("same output"), std::string::npos);
    EXPECT_EQ(PlanBatch({dir / "x"}, dir / "out", "flac")[0].output, dir / "out/a.flac");
    // A file given in the output folder would be written over itself.
    EXPECT_NE(PlanBatch({dir / "x/a.wav"}, dir / "x", "")[0].error.find("is the input itself"), std::string::npos);
}

// Listed inputs keep their paths under the output folder: relative as given, absolute by their whole path; a
// list ends names with a line end (a CR before it dropped) or with NUL bytes.
TEST(Batch, ListedInputsKeepTheirPaths)
{
    TempDir dir;
    for (const char* name : {"a/take1.wav", "b/take1.wav", "c/take1.wav", "d/e/f.wav"}) {
        fs::create_directories(fs::path(dir / name).parent_path());
        std::ofstream(dir / name) << "x";
    }
    char* cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    const auto plan = PlanBatch({}, "out", "",
                                {"a/take1.wav", "./b/take1.wav", dir / "c/take1.wav", "d",
                                 "../" + dir.path.filename().string() + "/a/take1.wav"});
    std::ofstream(dir / "d/song.mid") << "MThd";
    const PlannedFile midi = PlanBatch({}, "out", "", {"d/song.mid"}, true)[0]; // a MIDI job keeps its path too
    EXPECT_EQ(chdir(cwd), 0);
    std::free(cwd);
    std::vector<std::string> outputs, errors;
    for (const PlannedFile& p : plan) {
        outputs.push_back(p.output);
        errors.push_back(p.error);
    }
    const std::string absolute = fs::path(dir / "c/take1.wav").relative_path();
    const std::string climbing = fs::path(dir / "a/take1.wav").relative_path();
    EXPECT_EQ(outputs, (std::vector<std::string> {"out/a/take1.wav", "out/b/take1.wav", "out/" + absolute,
                                                  "out/d/e/f.wav", "out/" + climbing}));
    EXPECT_EQ(errors, std::vector<std::string>(5));
    EXPECT_EQ(midi.output, "out/d/song.wav");
    EXPECT_EQ(midi.midi, "d/song.mid");
    EXPECT_EQ(midi.input + midi.error, "");

    std::ofstream(dir / "lines.txt") << "a.wav\r\nb c.wav\n\nd.wav";
    const char nulList[] = "a.wav\0with\nline.wav\0";
    std::ofstream(dir / "nul.txt") << std::string(nulList, sizeof(nulList) - 1);
    std::vector<std::string> lines, nul;
    std::string error;
    ASSERT_TRUE(ReadInputList(dir / "lines.txt", &lines, &error));
    ASSERT_TRUE(ReadInputList(dir / "nul.txt", &nul, &error, '\0'));
    EXPECT_EQ(lines, (std::vector<std::string> {"a.wav", "b c.wav", "d.wav"}));
    EXPECT_EQ(nul, (std::vector<std::string> {"a.wav", "with\nline.wav"}));
}

// The output folder: made when missing, never read back when it is inside an input folder. A plug-in that
// cannot be loaded, or hangs loading, stops the batch once, before any file.
TEST(Batch, TheOutputFolderAndThePlugin)
{
    SetChannels(2, 2);
    TempDir dir;
    fs::create_directories(dir / "in");
    for (const char* name : {"in/a.wav", "in/b.wav"}) WriteAudio(dir / name, 2, 48000, std::vector<double>(200, 0.1));
    BatchOptions o;
    o.render.plugin = kPlugin;
    o.inputs = {dir / "in"};
    o.outputDir = dir / "in/out/deeper";
    for (int round = 0; round < 2; ++round) {
        const BatchResult r = RunBatch(o);
        ASSERT_TRUE(r.error.empty()) << r.error;
        EXPECT_EQ(r.ok, 2) << round;
        EXPECT_EQ(r.files.size(), 2u) << round;
    }
    EXPECT_FALSE(fs::exists(dir / "in/out/deeper/out"));
    std::ofstream(dir / "text.so") << "not a library";
    const struct {
        std::string plugin;
        const char* words;
    } cases[] = {{dir / "text.so", "not a VST 2 plug-in"},
                 {dir / "in", "a folder, not a plug-in file"},
                 {std::string(ZT_PLUGIN_DIR) + "/zt_init_hang.so", "timed out after 1000 ms"}};
    o.inputs = {dir / "in/a.wav", dir / "in/b.wav"};
    for (const auto& c : cases) {
        o.render.plugin = c.plugin;
        o.render.timeoutMs = 1000;
        o.outputDir = dir / "out";
        o.jobs = 2;
        o.report = dir / "report.jsonl";
        const auto t0 = std::chrono::steady_clock::now();
        const BatchResult r = RunBatch(o);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << c.plugin;
        EXPECT_NE(r.stopped.find(c.words), std::string::npos) << r.stopped;
        EXPECT_NE(r.stopped.find("no file was processed"), std::string::npos) << r.stopped;
        EXPECT_EQ(r.failed, 0);
        EXPECT_EQ(r.notStarted, 2);
        std::ifstream report(dir / "report.jsonl");
        int notStarted = 0;
        for (std::string line; std::getline(report, line);)
            notStarted += nlohmann::json::parse(line)["result"] == "not started";
        EXPECT_EQ(notStarted, 2);
    }
    EXPECT_TRUE(NoServerLeft(10000));
}

struct ChannelCase {
    const char* name;
    int fileChannels;
    int pluginIn, pluginOut;
    std::vector<int32_t> inChannels;
    int outChannels;            // --out-channels (0 none)
    int sideChannels;           // a sidechain file of this many channels (0 none)
    const char* refusal;        // words of the refusal, or null
    std::vector<double> expect; // per output channel, the value that comes out
    bool warns;
    const char* policy = nullptr;           // --channels
    const char* says = "channels file 1->"; // in the summary
};

// The channel rules on the test plug-in (a gain: output c is input c; outputs without an input are silent).
TEST(Channels, RulesOnTheTestPlugin)
{
    const ChannelCase cases[] = {
        {"stereo through stereo", 2, 2, 2, {}, 0, 0, nullptr, {0.1, 0.2}, false},
        {"mono into stereo feeds both, one output kept", 1, 2, 2, {}, 0, 0, nullptr, {0.1}, true},
        {"mono into stereo, both outputs", 1, 2, 2, {}, 2, 0, nullptr, {0.1, 0.1}, false},
        {"stereo into mono refused", 2, 1, 1, {}, 0, 0, "--in-channels", {}, false},
        {"stereo into mono by map", 2, 1, 1, {2}, 0, 0, nullptr, {0.2, 0.2}, false},
        {"map out of range", 2, 2, 2, {3}, 0, 0, "out of range", {}, false},
        {"map longer than the main inputs", 2, 1, 1, {1, 2}, 0, 0, "main input", {}, false},
        {"sidechain plug-in refuses a stereo file", 2, 2, 1, {}, 0, 0, "--in-channels", {}, false},
        {"sidechain from its own file", 1, 2, 1, {}, 0, 1, nullptr, {0.1}, false},
        {"sidechain without a sidechain input", 2, 2, 2, {}, 0, 1, "no sidechain", {}, false},
        {"many silent outputs dropped without a word", 2, 2, 64, {}, 0, 0, nullptr, {0.1, 0.2}, false},
        {"four channels, two chosen", 4, 2, 2, {3, 4}, 2, 0, nullptr, {0.3, 0.4}, false},
        {"four channels, output too wide", 4, 2, 2, {3, 4}, 0, 0, "--out-channels", {}, false},
        {"stereo into a wider plug-in", 2, 4, 4, {}, 4, 0, nullptr, {0.1, 0.2, 0.0, 0.0}, false},
        // Channel policies: every channel processed, the count kept.
        {"auto keeps the rules where they fit", 1, 2, 2, {}, 0, 0, nullptr, {0.1}, true, "auto"},
        {"auto: mono per channel", 6, 1, 1, {}, 0, 0, nullptr, {.1, .2, .3, .4, .5, .6}, false, "auto", "each: 6"},
        {"auto: stereo per pair", 6, 2, 2, {}, 0, 0, nullptr, {.1, .2, .3, .4, .5, .6}, false, "auto", "1+2, 3+4, 5+6"},
        {"auto on stereo through mono", 2, 1, 1, {}, 0, 0, nullptr, {0.1, 0.2}, false, "auto", "each"},
        {"pairs: an odd last channel alone", 3, 2, 2, {}, 0, 0, nullptr, {.1, .2, .3}, false, "pairs", "1+2, 3"},
        {"each through a stereo plug-in", 2, 2, 2, {}, 0, 0, nullptr, {0.1, 0.2}, false, "each", "each"},
        {"mix down to stereo and back", 6, 2, 2, {}, 0, 0, nullptr, {.3, .4, .3, .4, .3, .4}, false, "mix", "into 2"},
        {"mix down to mono", 6, 1, 1, {}, 0, 0, nullptr, {.35, .35, .35, .35, .35, .35}, false, "mix", "into 1"},
        {"mix up from mono", 1, 2, 2, {}, 0, 0, nullptr, {0.1}, false, "mix", "mix"},
        {"pairs on a mono plug-in refused", 2, 1, 1, {}, 0, 0, "--channels pairs: ", {}, false, "pairs"},
        {"a policy keeps the count", 6, 1, 1, {}, 2, 0, "leave out --out-channels", {}, false, "each"},
        {"a policy takes the channels as they are", 6, 1, 1, {1}, 0, 0, "leave out --sidechain", {}, false, "each"},
    };
    TempDir dir;
    InProcess host;
    ASSERT_NE(host.factory, nullptr);
    for (const ChannelCase& c : cases) {
        SetChannels(c.pluginIn, c.pluginOut);
        const std::string in = dir / "in.wav", side = dir / "side.wav", out = dir / "out.wav";
        WriteAudio(in, c.fileChannels, 48000, Constants(c.fileChannels, 512));
        if (c.sideChannels)
            WriteAudio(side, c.sideChannels, 48000, std::vector<double>(size_t(512 * c.sideChannels), 0.7));
        RenderOptions o;
        o.plugin = kPlugin;
        o.inChannels = c.inChannels;
        o.outChannels = c.outChannels;
        if (c.policy) o.channels = c.policy;
        if (c.sideChannels) o.sidechain = side;
        fs::remove(out);
        const RenderResult r = RenderFile(host.factory, 0, o, in, out);
        if (c.refusal) {
            EXPECT_EQ(r.outcome, Outcome::Failed) << c.name;
            EXPECT_NE(r.message.find(c.refusal), std::string::npos) << c.name << ": " << r.message;
            EXPECT_FALSE(fs::exists(out)) << c.name;
            continue;
        }
        ASSERT_EQ(r.outcome, Outcome::Ok) << c.name << ": " << r.message;
        EXPECT_NE(r.summary.find(c.says), std::string::npos) << c.name << ": " << r.summary;
        EXPECT_EQ(!r.warnings.empty(), c.warns) << c.name;
        const Read got = ReadAudio(out);
        ASSERT_EQ(got.info.channels, int(c.expect.size())) << c.name;
        ASSERT_EQ(got.info.frames, 512) << c.name;
        for (size_t ch = 0; ch < c.expect.size(); ++ch)
            EXPECT_FLOAT_EQ(float(got.samples[ch + got.samples.size() - c.expect.size()]), float(c.expect[ch]))
                << c.name << " channel " << ch + 1;
    }
}

double Energy(const Read& r, int channel)
{
    double e = 0;
    for (size_t i = size_t(channel); i < r.samples.size(); i += size_t(r.info.channels))
        e += r.samples[i] * r.samples[i];
    return e;
}

// The distribution's plug-ins, each in a server of its own: a mono delay, a compressor with a sidechain
// input, a stereo reverb.
TEST(Channels, RulesOnDistributionPlugins)
{
    const std::string zamDelay = "/usr/lib/vst/ZamDelay-vst.so", zamComp = "/usr/lib/vst/ZamComp-vst.so",
                      mverb = "/usr/lib/vst/MVerb-vst.so";
    for (const auto& p : {zamDelay, zamComp, mverb})
        if (!fs::exists(p)) GTEST_SKIP() << p << " is not installed";
    TempDir dir;
    // A click train on the right channel only; the left is silent.
    std::vector<double> rightOnly(2 * 48000, 0.0), mono(48000, 0.0);
    for (int f = 0; f < 48000; f += 4800) {
        rightOnly[size_t(2 * f + 1)] = 0.8;
        mono[size_t(f)] = 0.8;
    }
    WriteAudio(dir / "right.wav", 2, 48000, rightOnly);
    WriteAudio(dir / "mono.wav", 1, 48000, mono);
    struct Case {
        const char* name;
        std::string plugin, input;
        std::vector<int32_t> inChannels;
        int outChannels;
        bool sidechain;
        const char* refusal;
        const char* summary;      // words the summary must hold
        std::vector<bool> signal; // per output channel: carries signal
    } cases[] = {
        {"ZamDelay refuses a stereo file", zamDelay, dir / "right.wav", {}, 0, false, "--in-channels", nullptr, {}},
        {"ZamDelay takes the chosen right channel",
         zamDelay,
         dir / "right.wav",
         {2},
         0,
         false,
         nullptr,
         "file 2->in 1",
         {true, true}},
        {"ZamComp refuses to take a channel as its sidechain",
         zamComp,
         dir / "right.wav",
         {},
         0,
         false,
         "--in-channels",
         nullptr,
         {}},
        {"ZamComp with its sidechain from a file",
         zamComp,
         dir / "right.wav",
         {2},
         0,
         true,
         nullptr,
         "sidechain 1->in 2",
         {true, true}},
        {"MVerb gets a mono file on both inputs",
         mverb,
         dir / "mono.wav",
         {},
         2,
         false,
         nullptr,
         "file 1->in 1+2",
         {true, true}},
    };
    for (const Case& c : cases) {
        IZuVstEffectFactory* factory = nullptr;
        uint32_t pid = 0;
        ASSERT_EQ(
            StartPrivateServer(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory), nullptr, nullptr, &pid),
            S_OK);
        RenderOptions o;
        o.plugin = c.plugin;
        o.inChannels = c.inChannels;
        o.outChannels = c.outChannels;
        o.tailSeconds = 0;
        if (c.sidechain) o.sidechain = dir / "mono.wav";
        const std::string out = dir / "out.wav";
        fs::remove(out);
        const RenderResult r = RenderFile(factory, pid, o, c.input, out);
        ReleasePrivateServer(pid, factory);
        if (c.refusal) {
            EXPECT_EQ(r.outcome, Outcome::Failed) << c.name;
            EXPECT_NE(r.message.find(c.refusal), std::string::npos) << c.name << ": " << r.message;
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        ASSERT_EQ(r.outcome, Outcome::Ok) << c.name << ": " << r.message;
        EXPECT_NE(r.summary.find(c.summary), std::string::npos) << c.name << ": " << r.summary;
        const Read got = ReadAudio(out);
        ASSERT_EQ(got.info.channels, int(c.signal.size())) << c.name;
        for (size_t ch = 0; ch < c.signal.size(); ++ch)
            EXPECT_EQ(Energy(got, int(ch)) > 1e-6, c.signal[ch]) << c.name << " channel " << ch + 1;
    }
    EXPECT_TRUE(NoServerLeft(10000));
}

// A plug-in that reports (and has) a delay: compensated, the click lands where it was in the input, and
// the output is as long as the input; with --no-compensate it comes late by the delay.
TEST(Timing, DelayCompensation)
{
    TempDir dir;
    InProcess host;
    constexpr int kFrames = 48000, kClick = 24000, kDelay = 240;
    std::vector<double> s(2 * kFrames, 0.0);
    s[2 * kClick] = s[2 * kClick + 1] = 0.5;
    WriteAudio(dir / "click.wav", 2, 48000, s);
    for (bool compensate : {true, false}) {
        SetChannels(2, 2, kDelay);
        RenderOptions o;
        o.plugin = kPlugin;
        o.compensate = compensate;
        o.block = 500; // the delay is not a multiple of it
        const RenderResult r = RenderFile(host.factory, 0, o, dir / "click.wav", dir / "out.wav");
        ASSERT_EQ(r.outcome, Outcome::Ok) << r.message;
        EXPECT_EQ(r.delay, kDelay);
        const Read got = ReadAudio(dir / "out.wav");
        ASSERT_EQ(got.info.frames, kFrames);
        int64_t at = -1;
        for (int64_t f = 0; f < got.info.frames; ++f)
            if (got.samples[size_t(2 * f)] != 0.0) {
                at = f;
                break;
            }
        EXPECT_EQ(at, compensate ? kClick : kClick + kDelay);
    }
    // A chain of two such plug-ins: the delays add up and are removed once, at the end.
    SetChannels(2, 2, kDelay);
    RenderOptions chain;
    chain.plugin = kPlugin;
    chain.block = 500;
    chain.then.resize(1);
    chain.then[0].plugin = kPlugin;
    const RenderResult twice = RenderFile(host.factory, 0, chain, dir / "click.wav", dir / "out.wav");
    ASSERT_EQ(twice.outcome, Outcome::Ok) << twice.message;
    EXPECT_EQ(twice.delay, 2 * kDelay);
    EXPECT_NE(twice.summary.find("delay " + std::to_string(2 * kDelay) + " compensated"), std::string::npos)
        << twice.summary;
    const Read aligned = ReadAudio(dir / "out.wav");
    ASSERT_EQ(aligned.info.frames, kFrames);
    EXPECT_EQ(aligned.samples[size_t(2 * kClick)], 0.5);
    SetChannels(2, 2, 0);

    // A plug-in that knows its delay only once it has processed (the distribution's limiter reports it
    // after its first block): asked again then, and compensated all the same.
    const std::string limiter = "/usr/lib/vst/lsp-plugins/limiter-stereo.so";
    if (!fs::exists(limiter)) return;
    IZuVstEffectFactory* factory = nullptr;
    uint32_t pid = 0;
    ASSERT_EQ(StartPrivateServer(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory), nullptr, nullptr, &pid),
              S_OK);
    RenderOptions o;
    o.plugin = limiter;
    const RenderResult r = RenderFile(factory, pid, o, dir / "click.wav", dir / "limited.wav");
    ASSERT_EQ(r.outcome, Outcome::Ok) << r.message;
    EXPECT_GT(r.delay, 0);
    // Twice in a chain, each in a server of its own: twice the delay, removed once.
    IZuVstEffectFactory* second = nullptr;
    uint32_t secondPid = 0;
    ASSERT_EQ(
        StartPrivateServer(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&second), nullptr, nullptr, &secondPid),
        S_OK);
    o.then.resize(1);
    o.then[0].plugin = limiter;
    const RenderResult chained = RenderChainFile({factory, second}, {pid, secondPid}, o, dir / "click.wav",
                                                 dir / "chained.wav");
    ReleasePrivateServer(pid, factory);
    ReleasePrivateServer(secondPid, second);
    ASSERT_EQ(chained.outcome, Outcome::Ok) << chained.message;
    EXPECT_EQ(chained.delay, 2 * r.delay);
    for (const char* file : {"limited.wav", "chained.wav"}) {
        const Read got = ReadAudio(dir / file);
        int64_t peak = 0;
        for (int64_t f = 0; f < got.info.frames; ++f)
            if (std::fabs(got.samples[size_t(2 * f)]) > std::fabs(got.samples[size_t(2 * peak)])) peak = f;
        EXPECT_EQ(peak, kClick) << file;
        EXPECT_EQ(got.info.frames, kFrames) << file;
    }
}

// What a plug-in reports cannot make the host spend without bound: a delay past kMaxInitialDelay is refused
// while compensated, a tail past kMaxReportedTailSeconds is cut, each in words, at once (a file and audio in
// memory alike).
TEST(Timing, BoundsOnWhatThePluginReports)
{
    TempDir dir;
    InProcess host;
    WriteAudio(dir / "in.wav", 2, 48000, Constants(2, 4800));
    const struct {
        int32_t delay;
        int64_t tail;
        bool compensate;
        Outcome outcome;
        int64_t frames; // of the output
        const char* words;
    } rows[] = {
        {INT32_MAX, 0, true, Outcome::Failed, 0, "initial delay of 2147483647 frames; more than 1048576"},
        {INT32_MAX, 0, false, Outcome::Ok, 4800, ""},
        {kMaxInitialDelay, 0, true, Outcome::Ok, 4800, ""},
        {0, int64_t(1) << 28, true, Outcome::Ok, 4800 + 60 * 48000, "a tail of 268435456 frames; cut to 2880000"},
        {0, 0, true, Outcome::Ok, 4800, "reports no tail"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.delay);
        SCOPED_TRACE(row.tail);
        SetChannels(2, 2, row.delay);
        Control()->tailSize = row.tail;
        RenderOptions o;
        o.plugin = kPlugin;
        o.compensate = row.compensate;
        o.tail = true;
        const auto start = std::chrono::steady_clock::now();
        const RenderResult r = RenderFile(host.factory, 0, o, dir / "in.wav", dir / "out.wav");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(r.outcome, row.outcome) << r.message;
        std::string said = r.message;
        for (const std::string& w : r.warnings) said += "\n" + w;
        EXPECT_NE(said.find(row.words), std::string::npos) << said;
        if (row.outcome == Outcome::Ok) {
            EXPECT_EQ(ReadAudio(dir / "out.wav").info.frames, row.frames);
        }
        // In memory: the same bound, and no buffer sized by what the plug-in said.
        IZuVstEffect* effect = nullptr;
        ASSERT_EQ(host.factory->CreateEffect(std::u16string(kPlugin.begin(), kPlugin.end()).c_str(), 0,
                                             IID_IZuVstEffect, reinterpret_cast<void**>(&effect)),
                  S_OK);
        Audio in, out;
        in.channels = 2;
        in.rate = 48000;
        in.samples = Constants(2, 4800);
        const RenderResult m = RenderAudio(effect, o, in, nullptr, &out);
        effect->Release();
        EXPECT_EQ(m.outcome, row.outcome) << m.message;
        if (row.outcome == Outcome::Ok) {
            EXPECT_EQ(out.Frames(), row.frames);
        }
    }
    Control()->tailSize = 0;
    SetChannels(2, 2, 0);
}

// The strings libsndfile carries go from the input to the output.
TEST(Formats, MetadataIsCopied)
{
    TempDir dir;
    InProcess host;
    SetChannels(2, 2);
    const struct {
        int kind;
        const char* text;
    } strings[] = {{SF_STR_TITLE, "A title"},   {SF_STR_ARTIST, "An artist"}, {SF_STR_ALBUM, "An album"},
                   {SF_STR_COMMENT, "Notes"},   {SF_STR_DATE, "2026-12-13"},  {SF_STR_GENRE, "Ambient"},
                   {SF_STR_COPYRIGHT, "(c) us"}};
    SF_INFO info {};
    info.channels = 2;
    info.samplerate = 48000;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open((dir / "in.flac").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    for (const auto& s : strings) sf_set_string(f, s.kind, s.text);
    const std::vector<double> samples = Constants(2, 4800);
    sf_writef_double(f, samples.data(), 4800);
    sf_close(f);
    for (const char* output : {"out.flac", "out.wav", "out.ogg"}) {
        SCOPED_TRACE(output);
        RenderOptions o;
        o.plugin = kPlugin;
        const RenderResult r = RenderFile(host.factory, 0, o, dir / "in.flac", dir / output);
        ASSERT_EQ(r.outcome, Outcome::Ok) << r.message;
        SF_INFO got {};
        SNDFILE* g = sf_open((dir / output).c_str(), SFM_READ, &got);
        ASSERT_NE(g, nullptr);
        for (const auto& s : strings) {
            const char* text = sf_get_string(g, s.kind);
            EXPECT_STREQ(text ? text : "(none)", s.text) << s.kind;
        }
        sf_close(g);
    }
}

// --rate runs the plug-in at another rate: the output keeps the input's rate and length and equals the
// same conversion done with libsoxr directly, both ways.
TEST(Rates, ResampledRunMatchesLibsoxr)
{
    SetChannels(2, 2);
    TempDir dir;
    InProcess host;
    constexpr int kFrames = 44100;
    std::vector<double> s(2 * kFrames);
    for (int f = 0; f < kFrames; ++f) {
        s[size_t(2 * f)] = 0.5 * std::sin(2 * M_PI * 440.0 * f / 44100.0);
        s[size_t(2 * f + 1)] = 0.3 * std::sin(2 * M_PI * 1234.0 * f / 44100.0);
    }
    WriteAudio(dir / "in.wav", 2, 44100, s, SF_FORMAT_WAV | SF_FORMAT_DOUBLE);
    RenderOptions o;
    o.plugin = kPlugin;
    o.rate = 96000;
    o.sampleType = 33; // doubles to the plug-in's float buffers
    const RenderResult r = RenderFile(host.factory, 0, o, dir / "in.wav", dir / "out.wav");
    ASSERT_EQ(r.outcome, Outcome::Ok) << r.message;
    const Read got = ReadAudio(dir / "out.wav");
    EXPECT_EQ(got.info.samplerate, 44100);
    ASSERT_EQ(got.info.frames, kFrames);

    // The same by hand: up with libsoxr, through float (the plug-in's buffers), down again.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    std::vector<double> up(size_t(std::llround(kFrames * 96000.0 / 44100.0)) * 2 + 64);
    size_t made = 0;
    ASSERT_EQ(
        soxr_oneshot(44100, 96000, 2, s.data(), kFrames, nullptr, up.data(), up.size() / 2, &made, &io, &q, nullptr),
        nullptr);
    up.resize(made * 2);
    for (double& v : up) v = double(float(v));
    std::vector<double> down(size_t(kFrames) * 2 + 64);
    ASSERT_EQ(
        soxr_oneshot(96000, 44100, 2, up.data(), made, nullptr, down.data(), down.size() / 2, &made, &io, &q, nullptr),
        nullptr);
    double worst = 0;
    for (size_t i = 0; i < std::min(made * 2, got.samples.size()); ++i)
        worst = std::max(worst, std::fabs(down[i] - got.samples[i]));
    EXPECT_LT(worst, 1e-5);

    // --out-rate, and rates out of range.
    o.outRate = 48000;
    ASSERT_EQ(RenderFile(host.factory, 0, o, dir / "in.wav", dir / "out48.wav").outcome, Outcome::Ok);
    const Read at48 = ReadAudio(dir / "out48.wav");
    EXPECT_EQ(at48.info.samplerate, 48000);
    EXPECT_EQ(at48.info.frames, 48000);
    for (double bad : {1.0, 4000.0, 400000.0}) {
        o.rate = bad;
        o.outRate = 0;
        const RenderResult refused = RenderFile(host.factory, 0, o, dir / "in.wav", dir / "bad.wav");
        EXPECT_EQ(refused.outcome, Outcome::Failed) << bad;
        EXPECT_NE(refused.message.find("out of range"), std::string::npos) << refused.message;
    }
    EXPECT_FALSE(fs::exists(dir / "bad.wav"));
}

// The output format comes from the name (or --format) through libsndfile's table; each format's limits.
TEST(Formats, FromTheNameWithTheirLimits)
{
    SetChannels(2, 2);
    TempDir dir;
    InProcess host;
    std::vector<double> s(2 * 44100);
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3 * std::sin(0.05 * double(i / 2));
    WriteAudio(dir / "in.wav", 2, 44100, s, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    struct Case {
        const char* out;
        const char* format;
        int major, sub, rate;
    } cases[] = {
        {"o.wav", "", SF_FORMAT_WAV, SF_FORMAT_PCM_16, 44100},
        {"o.aiff", "", SF_FORMAT_AIFF, SF_FORMAT_PCM_16, 44100},
        {"o.flac", "", SF_FORMAT_FLAC, SF_FORMAT_PCM_16, 44100},
        {"o.ogg", "", SF_FORMAT_OGG, SF_FORMAT_VORBIS, 44100},
        {"o.opus", "", SF_FORMAT_OGG, SF_FORMAT_OPUS, 48000}, // Opus has no 44.1 kHz: resampled
        {"o.mp3", "", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, 44100},
        {"o.caf", "", SF_FORMAT_CAF, SF_FORMAT_PCM_16, 44100},
        {"o.au", "", SF_FORMAT_AU, SF_FORMAT_PCM_16, 44100},
        {"o.w64", "", SF_FORMAT_W64, SF_FORMAT_PCM_16, 44100},
        {"o.rf64", "", SF_FORMAT_RF64, SF_FORMAT_PCM_16, 44100},
        {"o.data", "flac", SF_FORMAT_FLAC, SF_FORMAT_PCM_16, 44100},
    };
    for (const Case& c : cases) {
        RenderOptions o;
        o.plugin = kPlugin;
        o.format = c.format;
        const RenderResult r = RenderFile(host.factory, 0, o, dir / "in.wav", dir / c.out);
        ASSERT_EQ(r.outcome, Outcome::Ok) << c.out << ": " << r.message;
        const Read got = ReadAudio(dir / c.out);
        EXPECT_EQ(got.info.format & SF_FORMAT_TYPEMASK, c.major) << c.out;
        EXPECT_EQ(got.info.format & SF_FORMAT_SUBMASK, c.sub) << c.out;
        EXPECT_EQ(got.info.samplerate, c.rate) << c.out;
        EXPECT_GT(Energy(got, 0), 1.0) << c.out;
    }
    // An MP3 input is read; four channels into MP3 are refused with a line; a name without a format too.
    RenderOptions o;
    o.plugin = kPlugin;
    RenderResult fromMp3 = RenderFile(host.factory, 0, o, dir / "o.mp3", dir / "from-mp3.flac");
    EXPECT_EQ(fromMp3.outcome, Outcome::Ok) << fromMp3.message;
    SetChannels(4, 4);
    WriteAudio(dir / "quad.wav", 4, 44100, Constants(4, 1000));
    RenderResult quad = RenderFile(host.factory, 0, o, dir / "quad.wav", dir / "quad.mp3");
    EXPECT_NE(quad.message.find("MP3 holds at most 2 channels"), std::string::npos) << quad.message;
    RenderResult unnamed = RenderFile(host.factory, 0, o, dir / "quad.wav", dir / "quad.xyz");
    EXPECT_NE(unnamed.message.find("--format"), std::string::npos) << unnamed.message;
    EXPECT_FALSE(fs::exists(dir / "quad.mp3"));
    EXPECT_FALSE(fs::exists(dir / "quad.xyz"));
    // The output may not be the input.
    SetChannels(2, 2);
    const auto before = fs::file_size(dir / "in.wav");
    RenderResult same = RenderFile(host.factory, 0, o, dir / "in.wav", dir / "in.wav");
    EXPECT_NE(same.message.find("the input file itself"), std::string::npos) << same.message;
    EXPECT_EQ(fs::file_size(dir / "in.wav"), before);
}

// Integer files through a unity gain come out bit for bit, full scale and above half scale included.
TEST(Formats, IntegerSamplesComeBackExactly)
{
    SetChannels(2, 2);
    TempDir dir;
    InProcess host;
    for (int sub : {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_PCM_32}) {
        const int bits = sub == SF_FORMAT_PCM_16 ? 16 : sub == SF_FORMAT_PCM_24 ? 24 : 32;
        const double full = std::ldexp(1.0, bits - 1);
        std::vector<int32_t> s; // left-aligned in 32 bits, written as integers so that nothing is scaled
        for (double v : {-full, -full + 1, -1.0, 0.0, 1.0, full / 2 + 1, full - 2, full - 1}) {
            s.push_back(int32_t(v * std::ldexp(1.0, 32 - bits)));
            s.push_back(int32_t(std::floor(-v / 2) * std::ldexp(1.0, 32 - bits)));
        }
        SF_INFO info {};
        info.channels = 2;
        info.samplerate = 48000;
        info.format = SF_FORMAT_WAV | sub;
        SNDFILE* f = sf_open((dir / "in.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        sf_writef_int(f, s.data(), sf_count_t(s.size() / 2));
        sf_close(f);
        RenderOptions o;
        o.plugin = kPlugin;
        const RenderResult r = RenderFile(host.factory, 0, o, dir / "in.wav", dir / "out.wav");
        ASSERT_EQ(r.outcome, Outcome::Ok) << r.message;
        const Read in = ReadAudio(dir / "in.wav"), out = ReadAudio(dir / "out.wav");
        EXPECT_EQ(out.info.format, SF_FORMAT_WAV | sub);
        if (sub == SF_FORMAT_PCM_32) continue; // the plug-in's float buffers hold 24 bits
        EXPECT_EQ(out.samples, in.samples) << bits << " bits";
    }
}

// Audio in memory through the same rules (the Python package's path).
TEST(Memory, RenderAudioKeepsTheRules)
{
    SetChannels(2, 2, 100);
    InProcess host;
    IZuVstEffect* effect = nullptr;
    ASSERT_EQ(host.factory->CreateEffect(std::u16string(kPlugin.begin(), kPlugin.end()).c_str(), 0, IID_IZuVstEffect,
                                         reinterpret_cast<void**>(&effect)),
              S_OK);
    Audio in;
    in.channels = 1;
    in.rate = 48000;
    in.samples.assign(1000, 0.0);
    in.samples[300] = 0.5;
    Audio out;
    RenderOptions o;
    o.outChannels = 2;
    const RenderResult r = RenderAudio(effect, o, in, nullptr, &out);
    ASSERT_EQ(r.outcome, Outcome::Ok) << r.message;
    ASSERT_EQ(out.channels, 2);
    ASSERT_EQ(out.Frames(), 1000);
    EXPECT_EQ(out.samples[600], 0.5); // frame 300, left
    EXPECT_EQ(out.samples[601], 0.5); // the mono input fed both
    effect->Release();
    SetChannels(2, 2, 0);
}

// Parameters in the plug-in's units on the test plug-in: its own parser where it answers and its display
// agrees, else a search over the display; a value it cannot show is refused in words with what it can show,
// the parameter left as it was; names matched loosely, never ambiguously.
TEST(Parameters, InThePluginsUnits)
{
    SetChannels(2, 2);
    InProcess host;
    const std::string units = std::string(ZT_PLUGIN_DIR) + "/zt_units.so";
    IZuVstEffect* effect = nullptr;
    ASSERT_EQ(host.factory->CreateEffect(std::u16string(units.begin(), units.end()).c_str(), 0, IID_IZuVstEffect,
                                         reinterpret_cast<void**>(&effect)),
              S_OK);
    const auto display = [&](int32_t index) {
        char16_t text[64] = {};
        EXPECT_EQ(effect->GetParameterDisplay(index, text, 64), S_OK);
        return std::string(text, std::find(text, text + 64, u'\0'));
    };
    const struct Case {
        const char* given;
        HRESULT status;
        int32_t index;
        const char* shows; // after a success
        const char* words; // in the refusal
    } cases[] = {
        {"0=0.25", S_OK, 0, "-45.0", ""}, // a bare number from 0 to 1 is the value itself
        {"Gain=-20dB", S_OK, 0, "-20.0", ""},
        {"gain=-12.5 dB", S_OK, 0, "-12.5", ""},
        {"Gain=-100dB", E_INVALIDARG, 0, "", "Gain cannot show -100dB: it goes from -60.0 dB to 0.0 dB"},
        {"Gain=-20ms", E_INVALIDARG, 0, "", "Gain is in dB, not ms"},
        {"MODE=hard", S_OK, 1, "Hard", ""},
        {"Mode=Loud", E_INVALIDARG, 1, "", "Mode cannot show \"Loud\"; it shows \"Soft\", \"Medium\" and \"Hard\""},
        {"Steps=3", S_OK, 2, "3", ""},
        {"Steps=+1", S_OK, 2, "1", ""}, // a sign: in units
        {"Steps=2.5", E_INVALIDARG, 2, "", "Steps cannot show 2.5; the nearest it shows are 2 and 3"},
        {"Out Gain=-5.5dB", S_OK, 3, "-5.50", ""}, // between the samples, on a display that falls
        {"outgain=1", E_INVALIDARG, 3, "", "could be any of \"Out Gain\" (3) and \"OUT_GAIN\" (4)"},
        {"Gian=0.5", E_INVALIDARG, 0, "", "no parameter named \"Gian\"; close names: \"Gain\""},
        {"Steps=nan", E_INVALIDARG, 2, "", "from 0 to 1"},
    };
    for (const Case& c : cases) {
        const std::string before = display(c.index);
        std::string why;
        EXPECT_EQ(ApplyParameterText(effect, c.given, &why), c.status) << c.given << ": " << why;
        if (c.status == S_OK) {
            EXPECT_EQ(display(c.index), c.shows) << c.given;
            float value = -1;
            EXPECT_EQ(effect->GetParameter(c.index, &value), S_OK);
            EXPECT_TRUE(value >= 0 && value <= 1) << c.given << ": " << value;
        } else {
            EXPECT_NE(why.find(c.words), std::string::npos) << c.given << ": " << why;
            EXPECT_EQ(display(c.index), before) << c.given;
        }
    }
    // The range: the displays at 0 and 1 with the label, the value restored exactly.
    float value = 0, after = 0;
    ASSERT_EQ(effect->GetParameter(3, &value), S_OK);
    ParameterRange range;
    ASSERT_EQ(ReadParameterRange(effect, 3, &range), S_OK);
    EXPECT_EQ(range.low, "12.00 dB");
    EXPECT_EQ(range.high, "-12.00 dB");
    ASSERT_EQ(effect->GetParameter(3, &after), S_OK);
    EXPECT_EQ(after, value);
    effect->Release();
}

// The same on the distribution's plug-ins, each in a server: LSP's short names and displays cut to eight
// characters, ZAM's long ones; numbers in their units, enumerations, switches, refusals.
TEST(Parameters, OnDistributionPlugins)
{
    const std::string lsp = "/usr/lib/vst/lsp-plugins/limiter-stereo.so", zam = "/usr/lib/vst/ZamComp-vst.so",
                      mverb = "/usr/lib/vst/MVerb-vst.so";
    for (const std::string& p : {lsp, zam, mverb})
        if (!fs::exists(p)) GTEST_SKIP() << p << " is not installed";
    const struct Case {
        const std::string& plugin;
        const char* given;
        int32_t index;
        const char* shows; // the display after, or words of the refusal
    } cases[] = {
        {lsp, "th=-20dB", 8, "-20.00"},
        {lsp, "TH=-20.5 dB", 8, "-20.50"},
        {lsp, "th=-60dB", 8, "th cannot show -60dB: it goes from -48.00 dB to 0.00 dB"},
        {lsp, "lk=2.5ms", 11, "2.50"},
        {lsp, "ovs=full x8", 14, "Full x8"},
        {lsp, "boost=off", 10, "off"},
        {lsp, "slink=50%", 18, "50.0"},
        {lsp, "g_out=-inf", 2, "-inf"},
        {zam, "Threshold=-20dB", 4, "-20.000000"},
        {zam, "attack=25 ms", 0, "25.000000"},
        {zam, "Ratio=4", 3, "4.000000"},
        {zam, "threshhold=-20dB", -1, "close names: \"Threshold\""},
        {zam, "Knee=9dB", 2, "Knee cannot show 9dB: it goes from 0.000000 dB to 8.000000 dB"},
        // Six decimals over 95 %: no float of 0..1 shows 80.000000, the nearest one is taken.
        {mverb, "size=80%", 5, "79.999992"},
    };
    for (const Case& c : cases) {
        IZuVstEffectFactory* factory = nullptr;
        uint32_t pid = 0;
        ASSERT_EQ(
            StartPrivateServer(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory), nullptr, nullptr, &pid),
            S_OK);
        IZuVstEffect* effect = nullptr;
        ASSERT_EQ(factory->CreateEffect(std::u16string(c.plugin.begin(), c.plugin.end()).c_str(), 0, IID_IZuVstEffect,
                                        reinterpret_cast<void**>(&effect)),
                  S_OK);
        std::string why;
        const HRESULT hr = ApplyParameterText(effect, c.given, &why);
        if (hr == S_OK) {
            char16_t text[64] = {};
            ASSERT_EQ(effect->GetParameterDisplay(c.index, text, 64), S_OK);
            EXPECT_EQ(std::string(text, std::find(text, text + 64, u'\0')), c.shows) << c.given;
        } else {
            EXPECT_EQ(hr, E_INVALIDARG) << c.given;
            EXPECT_NE(why.find(c.shows), std::string::npos) << c.given << ": " << why;
        }
        effect->Release();
        ReleasePrivateServer(pid, factory);
    }
}

// A MIDI file with a tempo change: a note on at tick 48 (0.25 s at 120 bpm), the tempo doubled at tick 96
// (0.5 s), the note off at tick 144 (0.625 s).
std::string SongWithTempoChange()
{
    return zt::MidiFile({{0, zt::Tempo(500000)}, {48, {0x90, 60, 100}}, {96, zt::Tempo(250000)}, {144, {0x80, 60, 0}}});
}

// MIDI alone through an instrument: each event reaches the plug-in with the block it falls in, at its exact
// frame (the test plug-in records the last block's events), in process and through a server; and MIDI
// with audio through an effect.
TEST(Midi, EventsReachThePluginAtTheirFrames)
{
    TempDir dir;
    std::ofstream(dir / "song.mid") << SongWithTempoChange();
    WriteAudio(dir / "in.wav", 2, 48000, Constants(2, 40000));
    struct Case {
        int32_t block;
        double rate;
        bool server;
        bool audio;                                    // an effect with in.wav (else an instrument alone)
        std::vector<std::pair<int32_t, uint8_t>> seen; // the last block's events: frame offset, status
        int64_t frames;                                // the output: the MIDI's 0.625 s and the tail
    };
    const Case cases[] = {
        {65536, 48000, false, false, {{12000, 0x90}, {30000, 0x80}}, 30000 + 96000}, // one block holds both
        {65536, 44100, true, false, {{11025, 0x90}, {27563, 0x80}}, 27563 + 88200},  // 27562.5 rounds up
        {1024, 48000, true, false, {{30000 - 29 * 1024, 0x80}}, 30000 + 96000},
        {1000, 48000, false, false, {{0, 0x80}}, 30000 + 96000},   // on a block's first frame
        {1024, 0, true, true, {{30000 - 29 * 1024, 0x80}}, 40000}, // as long as the audio
    };
    for (const Case& c : cases) {
        SetChannels(c.audio ? 2 : 0, 2);
        IZuVstEffectFactory* factory = nullptr;
        uint32_t pid = 0;
        if (c.server)
            ASSERT_EQ(
                StartPrivateServer(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory), nullptr, nullptr, &pid),
                S_OK);
        else
            ASSERT_EQ(CreateEffectFactory(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory)), S_OK);
        RenderOptions o;
        o.plugin = kPlugin;
        o.block = c.block;
        o.rate = c.rate;
        o.midi = dir / "song.mid";
        const RenderResult r = RenderFile(factory, pid, o, c.audio ? dir / "in.wav" : "", dir / "out.wav");
        if (c.server)
            ReleasePrivateServer(pid, factory);
        else
            factory->Release();
        ASSERT_EQ(r.outcome, Outcome::Ok) << c.block << ": " << r.message;
        EXPECT_NE(r.summary.find("2 MIDI event(s)"), std::string::npos) << r.summary;
        ZtControl* control = Control();
        ASSERT_EQ(control->eventsSeenCount, int32_t(c.seen.size())) << c.block;
        for (size_t i = 0; i < c.seen.size(); ++i) {
            EXPECT_EQ(control->eventsSeen[i].deltaFrames, c.seen[i].first) << c.block << " event " << i;
            EXPECT_EQ(control->eventsSeen[i].midi[0], c.seen[i].second) << c.block << " event " << i;
        }
        const Read out = ReadAudio(dir / "out.wav");
        EXPECT_EQ(out.info.channels, 2); // the plug-in's outputs
        EXPECT_EQ(out.info.samplerate, c.audio ? 48000 : int(c.rate));
        EXPECT_EQ(out.info.frames, c.frames);
    }
    SetChannels(2, 2);
}

// Debian's instruments make sound from a MIDI file, in a server: silence until the note's frame, sound
// from there on.
TEST(Midi, InstrumentsPlayTheNotes)
{
    TempDir dir;
    std::ofstream(dir / "song.mid") << SongWithTempoChange();
    for (const char* plugin : {"/usr/lib/vst/Kars-vst.so", "/usr/lib/vst/Nekobi-vst.so"}) {
        IZuVstEffectFactory* factory = nullptr;
        uint32_t pid = 0;
        ASSERT_EQ(
            StartPrivateServer(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory), nullptr, nullptr, &pid),
            S_OK);
        RenderOptions o;
        o.plugin = plugin;
        o.midi = dir / "song.mid";
        o.tailSeconds = 0.5;
        const RenderResult r = RenderFile(factory, pid, o, "", dir / "out.wav");
        ReleasePrivateServer(pid, factory);
        ASSERT_EQ(r.outcome, Outcome::Ok) << plugin << ": " << r.message;
        const Read out = ReadAudio(dir / "out.wav");
        ASSERT_GT(out.info.channels, 0);
        EXPECT_EQ(out.info.frames, 30000 + 24000) << plugin;
        int64_t first = -1;
        double peak = 0;
        for (size_t i = 0; i < out.samples.size(); ++i) {
            if (out.samples[i] != 0 && first < 0) first = int64_t(i) / out.info.channels;
            peak = std::max(peak, std::abs(out.samples[i]));
        }
        EXPECT_GT(peak, 0.01) << plugin;
        EXPECT_GE(first, 12000) << plugin;
        EXPECT_LT(first, 12000 + 64) << plugin;
    }
}

// MIDI that cannot be played: said in words, nothing written, nothing crashes.
TEST(Midi, BadMidiIsRefusedInWords)
{
    SetChannels(0, 2);
    TempDir dir;
    const std::string song = SongWithTempoChange();
    std::ofstream(dir / "cut.mid") << song.substr(0, song.size() - 9);
    std::ofstream(dir / "header.mid") << song.substr(0, 14);
    std::ofstream(dir / "text.mid") << "these are not the notes you are looking for";
    std::ofstream(dir / "empty.mid");
    std::string type2 = song;
    type2[9] = 2;
    std::ofstream(dir / "type2.mid") << type2;
    InProcess host;
    struct FileCase {
        const char* file;
        const char* words;
    };
    const FileCase files[] = {
        {"cut.mid", "not a standard MIDI file"},
        {"header.mid", "not a standard MIDI file"},
        {"text.mid", "not a standard MIDI file"},
        {"empty.mid", "not a standard MIDI file"},
        {"type2.mid", "format #2"},
        {"missing.mid", "No such file"},
    };
    for (const FileCase& c : files) {
        RenderOptions o;
        o.plugin = kPlugin;
        o.midi = dir / c.file;
        const RenderResult r = RenderFile(host.factory, 0, o, "", dir / "out.wav");
        EXPECT_EQ(r.outcome, Outcome::Failed) << c.file;
        EXPECT_NE(r.message.find(c.words), std::string::npos) << c.file << ": " << r.message;
        EXPECT_NE(r.message.find(c.file), std::string::npos) << r.message;
        EXPECT_FALSE(fs::exists(dir / "out.wav")) << c.file;
    }
    // Messages of the caller's (the Python package's path).
    IZuVstEffect* effect = nullptr;
    ASSERT_EQ(host.factory->CreateEffect(std::u16string(kPlugin.begin(), kPlugin.end()).c_str(), 0, IID_IZuVstEffect,
                                         reinterpret_cast<void**>(&effect)),
              S_OK);
    struct MessageCase {
        std::vector<MidiMessage> messages;
        const char* words;
    };
    const std::vector<MidiMessage> crowd(5000, MidiMessage {0.01, {0x90, 60, 1}});
    const MessageCase messages[] = {
        {{{0, {}}}, "is empty"},
        {{{0, {60, 100}}}, "does not start with a status byte"},
        {{{0, {0x90, 60}}}, "has 3 byte(s)"},
        {{{0, {0x90, 60, 200}}}, "data bytes below 128"},
        {{{-1, {0x90, 60, 100}}}, "its time must be"},
        {{{0, {0xF0, 1, 2}}}, "F0 to F7"},
        {crowd, "more than 4096 MIDI events"},
    };
    for (const MessageCase& c : messages) {
        RenderOptions o;
        o.midiMessages = c.messages;
        o.seconds = 0.02;
        Audio none, out;
        none.rate = 48000;
        const RenderResult r = RenderAudio(effect, o, none, nullptr, &out);
        EXPECT_EQ(r.outcome, Outcome::Failed);
        EXPECT_NE(r.message.find(c.words), std::string::npos) << r.message;
    }
    effect->Release();
    SetChannels(2, 2);
}

// A sound dataset: one MIDI file through every preset of a folder, a preset that kills the plug-in's
// server and one that hangs it among them: both are reported, the others rendered, no server is left.
TEST(Batch, EveryPresetOfAFolderPastCrashesAndHangs)
{
    SetChannels(0, 2);
    TempDir dir;
    fs::create_directories(dir / "presets/more");
    fs::create_directories(dir / "out");
    std::ofstream(dir / "song.mid") << SongWithTempoChange();
    const uint32_t id = 0x5A74506C; // 'ZtPl'
    std::ofstream(dir / "presets/soft.fxp") << zt::Fxp(id, {0.25f});
    std::ofstream(dir / "presets/loud.FXP") << zt::Fxp(id, {1.0f});
    std::ofstream(dir / "presets/more/deadly.fxp") << zt::Fxp(id, {kZtTriggerKill});
    std::ofstream(dir / "presets/stuck.fxp") << zt::Fxp(id, {kZtTriggerHang});
    std::ofstream(dir / "presets/other.fxp") << zt::Fxp(0x41424344, {0.5f});
    std::ofstream(dir / "presets/notes.txt") << "not a preset";
    BatchOptions o;
    o.render.plugin = kPlugin;
    o.render.midi = dir / "song.mid";
    o.render.timeoutMs = 1500;
    o.render.tailSeconds = 0.1;
    o.presets = dir / "presets";
    o.outputDir = dir / "out";
    o.retries = 0;
    const BatchResult r = RunBatch(o);
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_EQ(r.files.size(), 5u);
    std::map<std::string, std::string> outcome;
    for (const FileResult& f : r.files)
        outcome[fs::relative(f.input, dir / "presets").string()] = OutcomeName(f.outcome);
    EXPECT_EQ(outcome["soft.fxp"], "ok");
    EXPECT_EQ(outcome["loud.FXP"], "ok");
    EXPECT_EQ(outcome["more/deadly.fxp"], "crashed");
    EXPECT_EQ(outcome["stuck.fxp"], "timeout");
    EXPECT_EQ(outcome["other.fxp"], "failed");
    EXPECT_EQ(ReadAudio(dir / "out/soft.wav").info.frames, 30000 + 4800);
    EXPECT_TRUE(fs::exists(dir / "out/loud.wav"));
    EXPECT_FALSE(fs::exists(dir / "out/more/deadly.wav"));
    EXPECT_TRUE(NoServerLeft(10000));
    // Several inputs with --presets, or a folder without presets: refused before anything runs.
    o.inputs = {dir / "a.wav", dir / "b.wav"};
    EXPECT_NE(RunBatch(o).error.find("not several"), std::string::npos);
    o.inputs.clear();
    o.presets = dir / "out";
    EXPECT_NE(RunBatch(o).error.find("holds no preset"), std::string::npos);
    SetChannels(2, 2);
}

// The command line's batch form and single-file options, as a user runs them.
struct CliRun {
    int status = -1;
    std::string out;
};
CliRun Zuvst(const std::string& args)
{
    CliRun r;
    FILE* p = popen((std::string(ZUVST_BIN_DIR) + "/zuvst " + args + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof(buf), p)) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The scan keeps what it learnt: a second scan probes nothing unchanged (a plug-in that took its server
// down included), a changed file is probed again, --rescan probes everything.
TEST(Cli, ScanCacheProbesOnlyWhatChanged)
{
    TempDir dir;
    fs::create_directories(dir / "plugins");
    fs::copy_file(kPlugin, dir / "plugins/gain.so");
    fs::copy_file(std::string(ZT_PLUGIN_DIR) + "/zt_kill_at_name.so", dir / "plugins/kill.so");
    const std::string scan = "XDG_CACHE_HOME=" + dir / "cache" + " " + ZUVST_BIN_DIR + "/zuvst scan " +
                             dir / "plugins" + " --json --timeout 3000";
    auto results = [&](const std::string& extra) {
        std::map<std::string, std::pair<std::string, bool>> byName; // result, cached
        FILE* p = popen((scan + extra + " 2>/dev/null").c_str(), "r");
        char line[8192];
        while (p && std::fgets(line, sizeof(line), p)) {
            const auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object())
                byName[fs::path(j.value("path", "")).filename()] = {j.value("result", ""), j.value("cached", false)};
        }
        if (p) pclose(p);
        return byName;
    };
    using Seen = std::map<std::string, std::pair<std::string, bool>>;
    EXPECT_EQ(results(""), (Seen {{"gain.so", {"ok", false}}, {"kill.so", {"crashed", false}}}));
    EXPECT_TRUE(fs::exists(dir / "cache/zuvst/plugins.json"));
    EXPECT_EQ(results(""), (Seen {{"gain.so", {"ok", true}}, {"kill.so", {"crashed", true}}}));
    fs::last_write_time(dir / "plugins/gain.so",
                        fs::last_write_time(dir / "plugins/gain.so") + std::chrono::seconds(5));
    EXPECT_EQ(results(""), (Seen {{"gain.so", {"ok", false}}, {"kill.so", {"crashed", true}}}));
    EXPECT_EQ(results(" --rescan"), (Seen {{"gain.so", {"ok", false}}, {"kill.so", {"crashed", false}}}));
    // Another version's cache counts for nothing.
    {
        std::ifstream in(dir / "cache/zuvst/plugins.json");
        auto j = nlohmann::json::parse(in);
        j["version"] = "0.0.0-other";
        std::ofstream(dir / "cache/zuvst/plugins.json") << j.dump();
    }
    EXPECT_EQ(results(""), (Seen {{"gain.so", {"ok", false}}, {"kill.so", {"crashed", false}}}));
    EXPECT_TRUE(NoServerLeft(10000));
}

// A scan cache that is not one is never waited on nor trusted: it is set aside (one line says so) and
// rebuilt; an entry of the wrong types is left out alone. The command line goes on past a FIFO.
TEST(Cli, ABadScanCacheIsSetAsideAndRebuilt)
{
    TempDir dir;
    fs::create_directories(dir / "plugins");
    fs::copy_file(kPlugin, dir / "plugins/gain.so");
    const std::string cache = dir / "plugins.json", gain = dir / "plugins/gain.so";
    {
        ScanCache good(cache);
        good.Put(gain, R"({"result":"ok","name":"Gain"})");
        std::string error;
        ASSERT_TRUE(good.Save(&error)) << error;
    }
    const std::string goodText = Slurp(cache);
    const std::string version = ScanCache::Version();
    const struct Case {
        const char* name;
        std::function<void()> write;
        const char* why; // "" : not set aside
        bool found;      // gain.so's entry counts
    } cases[] = {
        {"good", [&] { std::ofstream(cache) << goodText; }, "", true},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(cache.c_str(), 0600), 0); }, "not a regular file", false},
        {"a folder", [&] { fs::create_directory(cache); }, "not a regular file", false},
        {"too large",
         [&] {
             std::ofstream {cache};
             fs::resize_file(cache, 33u << 20);
         },
         "larger than 32 MiB", false},
        {"not JSON", [&] { std::ofstream(cache) << "{\"version\":"; }, "not JSON", false},
        {"deep", [&] { std::ofstream(cache) << std::string(100000, '[') << std::string(100000, ']'); },
         "deeper than 16", false},
        {"deep in an entry",
         [&] {
             std::ofstream(cache) << R"({"version":")" << version << R"(","plugins":{")" << gain
                                  << R"(":{"size":1,"mtime":1,"result":)" << std::string(100000, '[')
                                  << std::string(100000, ']') << "}}}";
         },
         "deeper than 16", false},
        {"a version that is no string", [&] { std::ofstream(cache) << R"({"version":5,"plugins":{}})"; },
         "not a scan cache", false},
        {"another version", [&] { std::ofstream(cache) << R"({"version":"0.0.0-other","plugins":{}})"; }, "", false},
        // Entries of the wrong types are left out; the good one beside them counts.
        {"bad entries",
         [&] {
             auto j = nlohmann::ordered_json::parse(goodText);
             j["plugins"]["/x/size.so"] = {{"size", "1"}, {"mtime", 1}, {"result", {{"result", "ok"}}}};
             j["plugins"]["/x/result.so"] = {{"size", 1}, {"mtime", 1}, {"result", {{"result", 5}}}};
             j["plugins"]["/x/name.so"] = {{"size", 1}, {"mtime", 1}, {"result", {{"result", "ok"}, {"name", 5}}}};
             j["plugins"]["/x/sub.so"] = {
                 {"size", 1}, {"mtime", 1}, {"result", {{"result", "ok"}, {"subPlugins", {{{"uniqueId", "x"}}}}}}};
             j["plugins"]["/x/entry.so"] = 7;
             std::ofstream(cache) << j.dump();
         },
         "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        fs::remove_all(cache + ".bad");
        c.write();
        ScanCache read(cache);
        const std::string said = read.Load();
        std::string result;
        EXPECT_EQ(read.Find(gain, &result), c.found);
        if (*c.why) {
            EXPECT_NE(said.find(c.why), std::string::npos) << said;
            EXPECT_NE(said.find("set aside as " + cache + ".bad"), std::string::npos) << said;
            EXPECT_TRUE(fs::exists(cache + ".bad"));
        } else {
            EXPECT_EQ(said, "");
        }
        // The next save writes a cache whole, of good entries only.
        read.Put(gain, R"({"result":"ok","name":"Gain"})");
        std::string error;
        ASSERT_TRUE(read.Save(&error)) << error;
        ScanCache again(cache);
        EXPECT_EQ(again.Load(), "");
        EXPECT_TRUE(again.Find(gain, &result));
        std::ifstream in(cache);
        const auto j = nlohmann::json::parse(in);
        EXPECT_EQ(j["plugins"].size(), 1u) << j.dump();
    }
    // The command line: a FIFO neither hangs the scan nor fails it; one line says what became of it.
    fs::remove_all(cache + ".bad");
    fs::create_directories(dir / "cache/zuvst");
    ASSERT_EQ(mkfifo((dir / "cache/zuvst/plugins.json").c_str(), 0600), 0);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    const CliRun scan = Zuvst("scan " + dir / "plugins" + " --timeout 3000 --quiet");
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(scan.status, 0) << scan.out;
    EXPECT_NE(scan.out.find("zuvst: the scan cache " + dir / "cache/zuvst/plugins.json" + " was set aside as"),
              std::string::npos)
        << scan.out;
    EXPECT_NE(scan.out.find("1 ok"), std::string::npos) << scan.out;
    EXPECT_TRUE(fs::is_regular_file(dir / "cache/zuvst/plugins.json"));
    EXPECT_TRUE(NoServerLeft(10000));
}

TEST(Cli, BatchAndSingleFileForms)
{
    SetChannels(2, 2);
    TempDir dir;
    fs::create_directories(dir / "in/deep");
    fs::create_directories(dir / "out");
    std::vector<double> s(2 * 4800);
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.25 * std::sin(0.01 * double(i));
    WriteAudio(dir / "in/a.wav", 2, 48000, s);
    WriteAudio(dir / "in/deep/b.wav", 2, 48000, s);
    s[2 * 100] = kZtTriggerMark;
    s[2 * 101] = kZtTriggerKill;
    WriteAudio(dir / "in/kill.wav", 2, 48000, s);
    std::ofstream(dir / "list.txt") << dir / "in/a.wav"
                                    << "\n";

    const CliRun batch = Zuvst("process " + kPlugin + " " + dir / "in" + " -o " + dir / "out" +
                               " --jobs 2 --quiet --report " + dir / "report.jsonl");
    EXPECT_EQ(batch.status, 1) << batch.out;
    EXPECT_NE(batch.out.find("3 file(s): 2 ok, 1 failed"), std::string::npos) << batch.out;
    EXPECT_NE(batch.out.find("was killed by signal 9"), std::string::npos) << batch.out;
    EXPECT_TRUE(fs::exists(dir / "out/a.wav"));
    EXPECT_TRUE(fs::exists(dir / "out/deep/b.wav"));
    EXPECT_FALSE(fs::exists(dir / "out/kill.wav"));
    std::ifstream report(dir / "report.jsonl");
    int lines = 0;
    for (std::string line; std::getline(report, line);) ++lines;
    EXPECT_EQ(lines, 3);
    // Resumed: nothing is done twice; a list of inputs (an absolute name under DIR by its whole path);
    // --format renames the outputs.
    const std::string fromList = "process " + kPlugin + " --inputs-from " + dir / "list.txt" + " -o " + dir / "out" +
                                 " --skip-existing --quiet";
    EXPECT_NE(Zuvst(fromList).out.find("1 ok"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "out" / fs::path(dir / "in/a.wav").relative_path()));
    const CliRun again = Zuvst(fromList);
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("1 skipped"), std::string::npos) << again.out;
    const CliRun flac = Zuvst("process " + kPlugin + " " + dir / "in/a.wav" + " -o " + dir / "out" +
                              " --format flac --quiet");
    EXPECT_EQ(flac.status, 0) << flac.out;
    EXPECT_EQ(ReadAudio(dir / "out/a.flac").info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);

    struct Case {
        std::string args;
        int status;
        const char* words;
    } cases[] = {
        {kPlugin + " " + dir / "in/a.wav" + " " + dir / "in/deep/b.wav" + " -o " + dir / "out" + " --save " +
             dir / "p.fxp",
         2, "--save"},
        {kPlugin + " " + dir / "in/a.wav" + " -o " + dir / "missing/made", 0, "1 file(s): 1 ok"},
        {kPlugin + " " + dir / "in/a.wav" + " -o " + dir / "in/a.wav/out", 1, "cannot be made (Not a directory)"},
        // The report is checked like an output, and written whole or said not to be.
        {kPlugin + " " + dir / "in/a.wav" + " -o " + dir / "out --report " + dir / "in/a.wav", 1, "is an input"},
        {dir / "gain.so" + " " + dir / "in/a.wav" + " -o " + dir / "out --report " + dir / "gain.so", 1,
         "is the plug-in"},
        {kPlugin + " " + dir / "in/a.wav" + " -o " + dir / "out --report " + dir / "out/a.wav", 1, "is an output"},
        {kPlugin + " " + dir / "in/a.wav" + " -o " + dir / "out --report " + dir / "fifo", 1,
         "a FIFO that no process reads"},
        {kPlugin + " " + dir / "in/a.wav" + " -o " + dir / "out --report /dev/full", 1,
         "writing the report /dev/full failed: No space left on device"},
        {kPlugin + " --inputs-from " + dir / "list.txt" + " -o " + dir / "out --report " + dir / "list.txt", 1,
         "it is the list of inputs"},
        {kPlugin + " " + dir / "in/a.wav" + " - -o " + dir / "out", 2, "standard output"},
        {kPlugin + " " + dir / "in/a.wav" + " " + dir / "x.wav --rate 1", 2, "--rate"},
        {kPlugin + " " + dir / "in/a.wav" + " " + dir / "x.wav --in-channels 1,x", 2, "--in-channels"},
        {kPlugin + " " + dir / "in/a.wav" + " " + dir / "x.wav --in-channels 3", 1, "out of range"},
        {kPlugin + " " + dir / "in/a.wav" + " " + dir / "x.wav --jobs 2", 2, "batch form"},
    };
    fs::copy_file(kPlugin, dir / "gain.so");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const Read before = ReadAudio(dir / "in/a.wav");
    const std::string plugin = Slurp(dir / "gain.so"), list = Slurp(dir / "list.txt");
    for (const Case& c : cases) {
        const CliRun r = Zuvst("process " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.words), std::string::npos) << c.args << "\n" << r.out;
    }
    EXPECT_FALSE(fs::exists(dir / "x.wav"));
    EXPECT_EQ(ReadAudio(dir / "in/a.wav").samples, before.samples);
    EXPECT_EQ(Slurp(dir / "gain.so"), plugin);
    EXPECT_EQ(Slurp(dir / "list.txt"), list);
    // -0: a list of names ended by NUL bytes; absolute names go under DIR by their whole path.
    const std::string nul = dir / "in/a.wav" + '\0' + dir / "in/deep/b.wav" + '\0';
    std::ofstream(dir / "nul.txt") << nul;
    const CliRun listed = Zuvst("process " + kPlugin + " -0 --inputs-from " + dir / "nul.txt" + " -o " +
                                dir / "listed --quiet");
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_TRUE(fs::exists(dir / "listed" / fs::path(dir / "in/a.wav").relative_path())) << listed.out;
    EXPECT_TRUE(fs::exists(dir / "listed" / fs::path(dir / "in/deep/b.wav").relative_path())) << listed.out;

    // --rate runs the plug-in at another rate and keeps the length; - writes a stream to standard output.
    const CliRun rated = Zuvst("process " + kPlugin + " " + dir / "in/a.wav" + " " +
                               dir / "r.wav --rate 96000 --quiet");
    EXPECT_EQ(rated.status, 0) << rated.out;
    EXPECT_EQ(ReadAudio(dir / "r.wav").info.frames, 4800);
    EXPECT_EQ(ReadAudio(dir / "r.wav").info.samplerate, 48000);
    const CliRun piped = Zuvst("process " + kPlugin + " " + dir / "in/a.wav" + " - --format au --quiet > " +
                               dir / "piped.au");
    EXPECT_EQ(piped.status, 0) << piped.out;
    const Read au = ReadAudio(dir / "piped.au");
    EXPECT_EQ(au.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_AU);
    EXPECT_EQ(au.info.frames, 4800);
    EXPECT_TRUE(NoServerLeft(10000));
}

} // namespace
