// The same operations on an effect in this process and on one in a server give the same results.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include <unistd.h>

#include "oop/oop_support.h"
#include "platform/text.h"
#include "zuvst/streams.h"
#include "zuvst/support.h"

namespace {

// Converts to UTF-8 so answers from both sides compare as plain std::string.
std::string Text(const WCHAR* t) { return zuvst::platform::WideToUtf8String(t); }

// Gives the status as eight uppercase hex digits. For example, S_FALSE becomes "00000001" and
// E_INVALIDARG becomes "80070057", the forms the expected lists below use.
std::string Hr(HRESULT hr)
{
    char s[16];
    std::snprintf(s, sizeof(s), "%08X", uint32_t(hr));
    return s;
}

// Every answer of every slot, as lines to compare. Mutating slots run too, so later answers show their effect.
std::vector<std::string> RunOperations(IZuVstEffect* e)
{
    // Each line is "what status value". Comparing the two vectors shows both the first slot that
    // differs and its context.
    std::vector<std::string> out;
    const auto add = [&](const std::string& what, HRESULT hr, const std::string& value = {}) {
        out.push_back(what + " " + Hr(hr) + " " + value);
    };
    WCHAR text[300];
    text[299] = 0; // the fills below keep this terminator, for a slot that writes nothing
    // Capacities 64, 5 and 1 test truncation. The '#' fill before each call exposes any characters
    // a slot leaves unwritten, and the fixed terminator at index 299 keeps Text bounded.
    for (int32_t capacity : {64, 5, 1}) {
        std::fill(std::begin(text), std::end(text) - 1, WCHAR(u'#'));
        add("name/" + std::to_string(capacity), e->GetEffectName(text, capacity), Text(text));
        std::fill(std::begin(text), std::end(text) - 1, WCHAR(u'#'));
        add("vendor", e->GetVendorString(text, capacity), Text(text));
        std::fill(std::begin(text), std::end(text) - 1, WCHAR(u'#'));
        add("product", e->GetProductString(text, capacity), Text(text));
    }
    add("name/null", e->GetEffectName(nullptr, 64));
    // Zeroed, so a failing GetInfo shows zeros instead of stack contents. `numParams` and
    // `numPrograms` from here steer the rest of the run.
    ZUVSTEFFECTINFO info {};
    add("info", e->GetInfo(&info),
        std::to_string(info.uniqueID) + " " + std::to_string(info.version) + " " + std::to_string(info.vendorVersion) +
            " " + std::to_string(info.numPrograms) + " " + std::to_string(info.numParams) + " " +
            std::to_string(info.numInputs) + " " + std::to_string(info.numOutputs) + " " +
            std::to_string(info.initialDelay) + " " + std::to_string(info.flags));
    add("info/null", e->GetInfo(nullptr));
    // Limited to 12 parameters. The loop runs from -1 to params inclusive, so it also probes one
    // index below and one past the range. With 3 parameters that is -1, 0, 1, 2, 3.
    const int32_t params = std::min(info.numParams, 12);
    for (int32_t i = -1; i <= params; ++i) {
        const std::string at = "/" + std::to_string(i);
        add("pname" + at, e->GetParameterName(i, text, 64), Text(text));
        add("pdisplay" + at, e->GetParameterDisplay(i, text, 64), Text(text));
        add("plabel" + at, e->GetParameterLabel(i, text, 64), Text(text));
        // -7 is a sentinel: a slot that refuses the index leaves it in place, and that shows in
        // the line.
        float value = -7.0f;
        add("param" + at, e->GetParameter(i, &value), std::to_string(value));
        ZUVSTPARAMPROPS props {};
        add("props" + at, e->GetParameterProperties(i, &props), Text(props.label) + " " + std::to_string(props.flags));
    }
    add("param/null", e->GetParameter(0, nullptr));
    // The write runs only when parameter 0 exists. The read-back and display that follow then show
    // its effect.
    if (params > 0) {
        add("set", e->SetParameter(0, 0.25f));
        float value = 0;
        add("param0", e->GetParameter(0, &value), std::to_string(value));
        add("display0", e->GetParameterDisplay(0, text, 64), Text(text));
    }
    int32_t program = -1;
    add("program", e->GetProgram(&program), std::to_string(program));
    // Needs at least three programs for index 2. The rename then applies to program 2 and includes
    // a non-ASCII character to exercise text conversion both ways.
    if (info.numPrograms > 2) {
        add("setprogram", e->SetProgram(2));
        add("program", e->GetProgram(&program), std::to_string(program));
        add("rename", e->SetProgramName(u"Renamed \u00e9"));
    }
    // Up to five program names. After a rename, program 2's name comes back as "Renamed é" on both
    // sides.
    for (int32_t i = 0; i < std::min(info.numPrograms, 5); ++i)
        add("pgname/" + std::to_string(i), e->GetProgramName(i, text, 64), Text(text));
    // One sentinel serves both the delay and the tail query. Each line shows the value written by
    // its own call.
    int32_t samples = -1;
    add("delay", e->GetInitialDelay(&samples), std::to_string(samples));
    add("tail", e->GetTailSize(&samples), std::to_string(samples));
    add("rate", e->SetSampleRate(48000.0));
    add("block", e->SetBlockSize(256));
    add("type", e->SetSampleType(ZUSAMPLETYPE_PCM16));
    add("start", e->Start(FALSE));
    add("idle", e->Idle());
    add("stop", e->Stop(FALSE));
    add("reserved", e->Reserved(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21));
    int32_t id = -1;
    add("shell", e->ShellGetNextPlugin(&id, text, 64), std::to_string(id));
    add("editoridle", e->EditorIdle());
    add("editorclose", e->EditorClose());
    return out;
}

// The factory is released as soon as the effect exists. The effect stays null unless CreateEffect
// writes it, so a failed creation returns null.
IZuVstEffect* InProcessEffect(const std::u16string& path, int32_t uniqueID = 0)
{
    IZuVstEffectFactory* factory = nullptr;
    if (FAILED(CreateEffectFactory(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory)))) return nullptr;
    IZuVstEffect* effect = nullptr;
    factory->CreateEffect(path.c_str(), uniqueID, IID_IZuVstEffect, reinterpret_cast<void**>(&effect));
    factory->Release();
    return effect;
}

// The same plug-in in this process and in a server: the same file, or its Windows build in the Windows server.
struct Pair {
    // Members are built in declaration order, so `server` exists before `remote` calls
    // server.Create. The destructor body releases both effects before the server member is
    // destroyed.
    Pair(const std::u16string& path, const std::u16string& remotePath)
        : server(ForFile {remotePath}), local(InProcessEffect(path)), remote(server.Create(remotePath))
    {}
    explicit Pair(const std::u16string& path) : Pair(path, path) {}
    ~Pair()
    {
        if (local) local->Release();
        if (remote) remote->Release();
    }
    ServerFactory server;
    IZuVstEffect* local;
    IZuVstEffect* remote;
};

// An empty memory stream that the calls below write into. It is null if creation fails.
IStream* MemoryStream()
{
    IStream* s = nullptr;
    ZuCreateMemoryStream(nullptr, 0, &s);
    return s;
}

// Copies the stream's whole content, whatever its current position.
std::vector<uint8_t> Bytes(IStream* s)
{
    const void* data = nullptr;
    uint64_t size = 0;
    ZuMemoryStream_GetBytes(s, &data, &size);
    return std::vector<uint8_t>(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
}

// Plug-ins installed by the distribution live under /usr/lib/vst/. The name may include a
// subdirectory.
std::u16string Real(const char* file)
{
    return zuvst::platform::Utf8ToWideString((std::string("/usr/lib/vst/") + file).c_str());
}

std::string WindowsTestPlugin() { return std::string(ZT_PLUGIN_DIR) + "/zt_plugin.dll"; }

// The files a case compares: "zt" our test plug-in in both, "zt.dll" the Linux one here and the Windows one in
// the Windows server, else one of Debian's in both.
std::pair<std::u16string, std::u16string> Files(const std::string& name, const TestPlugin& plugin)
{
    // For "zt" and "zt.dll" the in-process side is the plug-in built for this platform. Any other
    // name is a distribution plug-in used on both sides.
    if (name == "zt") return {plugin.path, plugin.path};
    if (name == "zt.dll") {
        return {plugin.path, zuvst::platform::Utf8ToWideString(WindowsTestPlugin().c_str())};
    }
    return {Real(name.c_str()), Real(name.c_str())};
}

// A case of the Windows build of the test plug-in in a build without it.
bool WindowsBuildMissing(const std::string& name)
{
    // True only for the "zt.dll" case when that file is absent.
    return name == "zt.dll" && access(WindowsTestPlugin().c_str(), F_OK) != 0;
}

} // namespace

class Parity : public ::testing::TestWithParam<const char*> {};

TEST_P(Parity, EveryOperationAnswersAlike)
{
    TestPlugin plugin; // keeps the shared control block of the test plug-in in a known state
    const auto [path, remotePath] = Files(GetParam(), plugin);
    if (WindowsBuildMissing(GetParam())) GTEST_SKIP() << "the test plug-in was not built for Windows (mingw-w64)";
    Pair pair(path, remotePath);
    ASSERT_TRUE(pair.local && pair.remote);
    // Both sides run the same sequence, mutating slots included. Any divergence, even one that
    // arises late, shows as a differing line.
    EXPECT_EQ(RunOperations(pair.local), RunOperations(pair.remote));
}

TEST_P(Parity, ProcessGivesTheSameSamples)
{
    TestPlugin plugin;
    // Matches both "zt" and "zt.dll", since rfind from position 0 only finds a prefix.
    const bool ours = std::string(GetParam()).rfind("zt", 0) == 0;
    const auto [path, remotePath] = Files(GetParam(), plugin);
    if (WindowsBuildMissing(GetParam())) GTEST_SKIP() << "the test plug-in was not built for Windows (mingw-w64)";
    Pair pair(path, remotePath);
    ASSERT_TRUE(pair.local && pair.remote);
    struct Layout {
        ZUSAMPLETYPE type;
        int32_t inChannels, outChannels, frames;
    };
    // The layouts cover each sample type, unequal channel counts, odd frame counts such as 300,
    // and the channel maximum.
    std::vector<Layout> layouts = {{ZUSAMPLETYPE_FLOAT32, 2, 2, 64},
                                   {ZUSAMPLETYPE_PCM16, 2, 2, 512},
                                   {ZUSAMPLETYPE_PCM24, 1, 2, 128},
                                   {ZUSAMPLETYPE_FLOAT64, 2, 1, 300},
                                   {ZUSAMPLETYPE_PCM32_BE, 3, 4, 1000},
                                   {ZUSAMPLETYPE_FLOAT32, 2, 2, 4096},
                                   {ZUSAMPLETYPE_FLOAT32, ZUVST_MAX_CHANNELS, ZUVST_MAX_CHANNELS, 64}};
    // The largest block through our own plug-in only: one of the distribution's corrupts its heap at that size.
    if (ours) layouts.push_back({ZUSAMPLETYPE_PCM16, 2, 2, ZUVST_MAX_BLOCK_FRAMES});
    // Both effects get the same rate, block size and parameter before Start. Otherwise their
    // outputs could differ for reasons other than where they run.
    for (IZuVstEffect* e : {pair.local, pair.remote}) {
        e->SetSampleRate(44100.0);
        e->SetBlockSize(ours ? ZUVST_MAX_BLOCK_FRAMES : 4096); // the largest block below, as a host announces it
        if (ours) e->SetParameter(0, 0.3f);
        e->Start(FALSE);
    }
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.type);
        // The per-sample width of the layout's type. It sizes the buffers and is the last argument
        // to Process.
        const int32_t bytes = int32_t(ZuAudio_BytesFromSampleType(l.type));
        std::vector<float> source(size_t(l.inChannels * l.frames));
        // A sine over every input sample, so nonzero varied data reaches the plug-in.
        for (size_t i = 0; i < source.size(); ++i) source[i] = 0.5f * std::sin(0.01f * float(i));
        // Converts all inChannels × frames float samples into the layout's type. Both effects then
        // receive the same bytes.
        std::vector<uint8_t> input(source.size() * size_t(bytes));
        ZuAudio_GetCopyChannelsFunction2(l.type, ZUSAMPLETYPE_FLOAT32)(input.data(), 1, 0, source.data(), 1, 0,
                                                                       int32_t(source.size()));
        // Both outputs start from the same 0xAA fill, so only what the effects write can differ.
        std::vector<uint8_t> outLocal(size_t(l.outChannels * l.frames * bytes), 0xAA), outRemote = outLocal;
        // The type is set on both effects before their blocks. The Process calls below depend on
        // it.
        for (IZuVstEffect* e : {pair.local, pair.remote}) ASSERT_EQ(e->SetSampleType(l.type), S_OK);
        for (int block = 0; block < 3; ++block) { // reverbs differ only once their state has filled
            EXPECT_EQ(pair.local->Process(input.data(), l.inChannels, outLocal.data(), l.outChannels, l.frames, bytes),
                      S_OK);
            EXPECT_EQ(
                pair.remote->Process(input.data(), l.inChannels, outRemote.data(), l.outChannels, l.frames, bytes),
                S_OK);
            // Compared after every block, not only the last, so the first block that diverges is
            // reported.
            ASSERT_EQ(outLocal, outRemote) << "block " << block;
        }
    }
    // Refused blocks are refused alike and leave the output alone.
    std::vector<uint8_t> out(64, 0x55);
    for (IZuVstEffect* e : {pair.local, pair.remote}) {
        // Each call breaks one rule of its arguments, and both sides must answer E_INVALIDARG.
        EXPECT_EQ(e->Process(out.data(), 2, out.data(), 2, 4, 3), E_INVALIDARG);
        EXPECT_EQ(e->Process(nullptr, 2, nullptr, 2, 4, 4), E_INVALIDARG);
        EXPECT_EQ(e->Process(nullptr, -1, out.data(), 2, 4, 4), E_INVALIDARG);
        // Counts beyond what a host can mean, refused before any work.
        EXPECT_EQ(e->Process(nullptr, ZUVST_MAX_CHANNELS + 1, out.data(), 2, 4, 4), E_INVALIDARG);
        EXPECT_EQ(e->Process(nullptr, 2, out.data(), ZUVST_MAX_CHANNELS + 1, 0, 4), E_INVALIDARG);
        EXPECT_EQ(e->Process(nullptr, 0, out.data(), 0x7FFFFFFF, 0, 4), E_INVALIDARG);
        EXPECT_EQ(e->Process(nullptr, 0, out.data(), 2, ZUVST_MAX_BLOCK_FRAMES + 1, 4), E_INVALIDARG);
        // 268435455 frames; times 2 channels times 4 bytes that comes to 2147483640, just under
        // the int32 limit.
        EXPECT_EQ(e->Process(nullptr, 0, out.data(), 2, 0x7FFFFFFF / 8, 4), E_INVALIDARG);
    }
    // The 64 bytes of 0x55 must survive every refused call on both sides.
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0x55));
}

// Three distribution plug-ins alongside the test plug-in in both forms.
INSTANTIATE_TEST_SUITE_P(Plugins, Parity,
                         ::testing::Values("zt", "MVerb-vst.so", "3BandEQ-vst.so", "lsp-plugins/comp-delay-stereo.so",
                                           "zt.dll"));

TEST(Presets, TravelThroughStreamsThatLiveInTheHost)
{
    for (const char* file : {"MVerb-vst.so", "lsp-plugins/comp-delay-stereo.so"}) {
        SCOPED_TRACE(file);
        // A single path, so both sides load the same file.
        Pair pair(Real(file));
        ASSERT_TRUE(pair.local && pair.remote);
        // Changes parameter 1 on both effects, so the saved bank differs from the plug-in's
        // defaults.
        for (IZuVstEffect* e : {pair.local, pair.remote}) e->SetParameter(1, 0.625f);
        IStream* saved[2] = {MemoryStream(), MemoryStream()};
        uint32_t written[2] = {};
        EXPECT_EQ(pair.local->SaveBank(saved[0], &written[0]), S_OK);
        EXPECT_EQ(pair.remote->SaveBank(saved[1], &written[1]), S_OK);
        EXPECT_EQ(written[0], written[1]);
        std::vector<uint8_t> bytes[2];
        for (int i = 0; i < 2; ++i) bytes[i] = Bytes(saved[i]);
        // The reported size must equal what actually reached the host's stream.
        EXPECT_EQ(bytes[0].size(), written[0]);
        EXPECT_EQ(bytes[0], bytes[1]);

        // Fresh effects, one here and one in a server, load the bank from the host's stream alike.
        IZuVstEffect* fresh[2] = {InProcessEffect(Real(file)), pair.server.Create(Real(file))};
        ASSERT_TRUE(fresh[0] && fresh[1]);
        std::vector<float> values[2];
        for (int i = 0; i < 2; ++i) {
            // Both fresh effects load the bank the server wrote. The seek back to 0 is needed
            // before each load, because reading moves the stream's position.
            saved[1]->Seek(0, ZU_STREAM_SEEK_SET, nullptr);
            // Uses SUCCEEDED rather than S_OK, so a success code other than S_OK from LoadBank
            // also passes.
            EXPECT_TRUE(SUCCEEDED(fresh[i]->LoadBank(saved[1], 0)));
            ZUVSTEFFECTINFO info {};
            fresh[i]->GetInfo(&info);
            for (int32_t p = 0; p < info.numParams; ++p) {
                float v = -1;
                fresh[i]->GetParameter(p, &v);
                values[i].push_back(v);
            }
        }
        EXPECT_EQ(values[0], values[1]);
        // Only for MVerb does the test check that parameter 1 read back from the loaded bank is
        // 0.625.
        if (std::string(file) == "MVerb-vst.so") {
            EXPECT_FLOAT_EQ(values[1][1], 0.625f);
        }
        // And a program saved in the server comes back into the other effect there.
        IStream* program = MemoryStream();
        uint32_t size = 0;
        EXPECT_EQ(fresh[1]->SaveProgram(program, &size), S_OK);
        EXPECT_EQ(Bytes(program).size(), size);
        program->Seek(0, ZU_STREAM_SEEK_SET, nullptr);
        EXPECT_EQ(pair.remote->LoadProgram(program), S_OK);
        program->Release();
        // Fresh effects and both bank streams are released here. The Pair releases its own effects
        // and server at the end of the iteration.
        for (IZuVstEffect* e : fresh) e->Release();
        for (IStream* s : saved) s->Release();
    }
}

TEST(Probe, InlineAndTimeLimitedAnswerAsInProcess)
{
    TestPlugin plugin;
    IZuVstEffectFactory* local = nullptr;
    // The in-process factory whose probes set the expected answers.
    ASSERT_EQ(CreateEffectFactory(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&local)), S_OK);
    ServerFactory server;
    ASSERT_EQ(server.status, S_OK);
    // A probe's effect ends with the probe, and with it the server, unless the host holds a lock.
    ASSERT_EQ(server->LockServer(TRUE), S_OK);
    // Formats the status, the three strings, the unique ID and the parameter count, so a whole
    // probe compares as one string.
    const auto probe = [](IZuVstEffectFactory* f, const std::u16string& path, uint32_t limit) {
        WCHAR name[64] = {}, vendor[64] = {}, product[64] = {};
        ZUVSTEFFECTINFO info {};
        const HRESULT hr = f->ProbeEffect(path.c_str(), 0, name, vendor, product, &info, limit);
        return Hr(hr) + " " + Text(name) + "|" + Text(vendor) + "|" + Text(product) + "|" +
               std::to_string(info.uniqueID) + " " + std::to_string(info.numParams);
    };
    // Each path, including one that does not exist, is probed with limits 0 and 5000. The local
    // and server answers must match for every pair.
    for (const std::u16string& path : {plugin.path, Real("MVerb-vst.so"), std::u16string(u"/no/such/plugin.so")})
        for (uint32_t limit : {0u, 5000u}) EXPECT_EQ(probe(local, path, limit), probe(server.factory, path, limit));
    local->Release();
    // A plug-in that hangs while it loads is given up at the limit; the server goes on serving.
    const std::u16string hang = PluginPath("zt_init_hang");
    // Only the first eight characters, the status, are compared for the plug-in that hangs while
    // loading.
    EXPECT_EQ(probe(server.factory, hang, 200).substr(0, 8), "8004E00C");
    // The server still answers. When the probe was given up inside the library's initialisation, the
    // dynamic loader stays held by that thread and later loads say so instead of hanging.
    const std::string after = probe(server.factory, plugin.path, 0).substr(0, 8);
    EXPECT_TRUE(after == "00000000" || after == "8007046B") << after;
    // Only in this branch is a second server started, and it must answer the same probe with
    // success.
    if (after == "8007046B") {
        // Such a server has withdrawn its class object: the next factory comes from a fresh server.
        RecordProperty("loaderHeld", 1);
        ServerFactory fresh;
        EXPECT_EQ(fresh.status, S_OK);
        EXPECT_NE(fresh.pid, server.pid);
        EXPECT_EQ(probe(fresh.factory, plugin.path, 0).substr(0, 8), "00000000");
    }
    EXPECT_EQ(server->LockServer(FALSE), S_OK);
}

// ---- The effect's extension, each slot in this process and in a server ----

namespace {

// Returns null for a null effect or a refused query. The caller owns the reference obtained.
IZuVstEffect2* Extension(IZuVstEffect* e)
{
    void* p = nullptr;
    return e && SUCCEEDED(e->QueryInterface(IID_IZuVstEffect2, &p)) ? static_cast<IZuVstEffect2*>(p) : nullptr;
}

// `both` is initialised after the Pair base, so local and remote already exist when they are
// queried. The derived destructor releases both extension references before the base releases the
// effects.
struct ExtensionPair : Pair {
    explicit ExtensionPair(const std::u16string& path) : ExtensionPair({path, path}) {}
    explicit ExtensionPair(const std::pair<std::u16string, std::u16string>& files)
        : Pair(files.first, files.second), both {Extension(local), Extension(remote)}
    {}
    ~ExtensionPair()
    {
        for (IZuVstEffect2* e : both)
            if (e) e->Release();
    }
    bool Ready() const { return both[0] && both[1]; }
    IZuVstEffect2* both[2];
};

// MIDI shows its three bytes. Other kinds show `size` bytes from the list's shared SysEx pool,
// starting at dataOffset. The SysEx event at frame 40 in the tests becomes
// "6@40:240,126,127,6,1,247,".
std::string EventText(const ZUVSTEVENT& e, const uint8_t* sysex)
{
    std::string s = std::to_string(e.type) + "@" + std::to_string(e.frameOffset) + ":";
    if (e.type == ZUVSTEVENT_MIDI)
        for (int i = 0; i < 3; ++i) s += std::to_string(e.midi[i]) + ",";
    else
        for (uint32_t i = 0; i < e.size; ++i) s += std::to_string(sysex[e.dataOffset + i]) + ",";
    return s;
}

// The plug-in's own record of what it received. Type 1 shows three MIDI bytes; other types show up
// to the first 8 bytes of their SysEx head.
std::string SeenText(const ZtControl& c)
{
    std::string s;
    for (int32_t i = 0; i < c.eventsSeenCount; ++i) {
        const ZtEventSeen& e = c.eventsSeen[i];
        s += std::to_string(e.type) + "@" + std::to_string(e.deltaFrames) + ":";
        for (int k = 0; k < (e.type == 1 ? 3 : std::min(e.sysexBytes, 8)); ++k)
            s += std::to_string(e.type == 1 ? e.midi[k] : e.sysexHead[k]) + ",";
        s += " ";
    }
    return s;
}

ZUVSTEVENT Midi(int32_t at, uint8_t status, uint8_t d1, uint8_t d2)
{
    ZUVSTEVENT e {};
    e.type = ZUVSTEVENT_MIDI;
    e.frameOffset = at;
    e.size = 3;
    e.midi[0] = status;
    e.midi[1] = d1;
    e.midi[2] = d2;
    return e;
}

// `offset` and `size` index into the SysEx pool carried by the event list, not into the event
// itself.
ZUVSTEVENT Sysex(int32_t at, uint32_t offset, uint32_t size)
{
    ZUVSTEVENT e {};
    e.type = ZUVSTEVENT_SYSEX;
    e.frameOffset = at;
    e.dataOffset = offset;
    e.size = size;
    return e;
}

// The six-byte SysEx pool shared by the event tests.
const uint8_t kSysex[] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};

// A host's callback with the extension: it records what it hears and answers every question.
class ExtendedMaster final : public IZuVstMaster2 {
public:
    // The same pointer answers all three interfaces. A success adds a reference, and any other
    // request gets a null pointer and E_NOINTERFACE.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        const bool known = riid == IID_IUnknown || riid == IID_IZuVstMaster || riid == IID_IZuVstMaster2;
        *ppv = known ? static_cast<IZuVstMaster2*>(this) : nullptr;
        if (known) AddRef();
        return known ? S_OK : E_NOINTERFACE;
    }
    // Counts references only. Nothing is deleted at zero, because the objects live in the test's
    // own scope.
    ULONG AddRef() override { return ULONG(++refs); }
    ULONG Release() override { return ULONG(--refs); }
    HRESULT Automate(int32_t, float) override { return S_OK; }
    HRESULT Idle() override { return S_OK; }
    HRESULT UpdateDisplay() override { return S_OK; }
    // Reports no time information.
    HRESULT GetTime(ZUVSTTIMEINFO*) override { return S_FALSE; }
    HRESULT TempoAt(int32_t, int32_t*) override { return S_OK; }
    HRESULT SizeWindow(int32_t, int32_t) override { return S_OK; }
    HRESULT BeginEdit(int32_t) override { return S_OK; }
    HRESULT EndEdit(int32_t) override { return S_OK; }
    // Records the initial delay reported with each change, or -1 for a null info. The lock is
    // taken because the test reads `delays` under it as well.
    HRESULT IoChanged(ZUVSTEFFECTINFO* info) override
    {
        std::lock_guard<std::mutex> g(lock);
        delays.push_back(info ? info->initialDelay : -1);
        return S_OK;
    }
    HRESULT SendEvents(const ZUVSTEVENTLIST* list) override
    {
        std::lock_guard<std::mutex> g(lock);
        for (int32_t i = 0; i < list->count; ++i) sent += EventText(list->events[i], list->sysex) + " ";
        return S_OK;
    }
    HRESULT GetSampleRate(double* rate) override { return *rate = 96000, S_OK; }
    HRESULT GetBlockSize(int32_t* frames) override { return *frames = 333, S_OK; }
    HRESULT GetProcessLevel(int32_t* level) override { return *level = ZUVST_LEVEL_OFFLINE, S_OK; }
    // Answers yes only for "hostThing"; everything else is E_NOTIMPL.
    HRESULT CanDo(const WCHAR* what, int32_t* answer) override
    {
        if (std::u16string(what) != u"hostThing") return E_NOTIMPL;
        return *answer = ZUVST_CANDO_YES, S_OK;
    }
    HRESULT GetLanguage(int32_t* language) override { return *language = 2, S_OK; }
    HRESULT GetDirectory(WCHAR* text, int32_t capacity) override { return Put(u"/host/dir", text, capacity); }
    HRESULT GetVendorString(WCHAR* text, int32_t capacity) override { return Put(u"HostCo", text, capacity); }
    HRESULT GetProductString(WCHAR* text, int32_t capacity) override { return E_NOTIMPL; }
    HRESULT GetVendorVersion(int32_t* version) override { return *version = 77, S_OK; }

    // Starts at 1 for the reference the owning scope holds.
    std::atomic<int32_t> refs {1};
    std::mutex lock;
    std::vector<int32_t> delays;
    std::string sent;

private:
    // Refuses when the text and its terminator do not fit. "HostCo" has 6 characters and so needs
    // a capacity of at least 7.
    static HRESULT Put(const std::u16string& s, WCHAR* text, int32_t capacity)
    {
        if (int32_t(s.size()) >= capacity) return E_INVALIDARG;
        std::copy(s.begin(), s.end(), text);
        text[s.size()] = 0;
        return S_OK;
    }
};

} // namespace

// The extension's slots for our test plug-in in this process and in a server ("zt"), and for the same plug-in in
// this process and its Windows build in the Windows server ("zt.dll").
class ExtensionParity : public ::testing::TestWithParam<const char*> {
protected:
    // Skips every test of the "zt.dll" case when that build is absent.
    void SetUp() override
    {
        if (WindowsBuildMissing(GetParam())) GTEST_SKIP() << "the test plug-in was not built for Windows (mingw-w64)";
    }
};

TEST_P(ExtensionParity, BlocksCarryEventsBothWaysAtTheirFrames)
{
    TestPlugin plugin;
    plugin->echoEvents = 1;
    ExtensionPair pair(Files(GetParam(), plugin));
    ASSERT_TRUE(pair.Ready());
    // Three MIDI events and one SysEx event, at frames 0, 17, 40 and 63, all inside the 64-frame
    // block.
    const ZUVSTEVENT events[] = {Midi(0, 0x90, 60, 100), Midi(17, 0x80, 60, 0), Sysex(40, 0, sizeof(kSysex)),
                                 Midi(63, 0xB0, 7, 127)};
    const ZUVSTEVENTLIST list {events, 4, kSysex, sizeof(kSysex)};
    std::string seen[2], back[2];
    for (int side = 0; side < 2; ++side) {
        IZuVstEffect2* e = pair.both[side];
        e->SetSampleRate(48000);
        e->SetBlockSize(64);
        e->Start(FALSE);
        std::vector<float> in(128, 0.25f), out(128);
        // Two planar channels of 64 floats each, carved out of the same 128-float buffers the
        // interleaved call uses.
        const float* planarIn[2] = {in.data(), in.data() + 64};
        float* planarOut[2] = {out.data(), out.data() + 64};
        // The interleaved call runs first, then the planar one. Each appends its own section,
        // ending in "| ", to `seen` and `back`.
        for (int planar = 0; planar < 2; ++planar) {
            ZUVSTEVENT got[8] {};
            uint8_t sysex[16] {};
            // Room for 8 returned events and 16 bytes of SysEx. The call reports through count and
            // lost.
            ZUVSTEVENTBUFFER room {got, 8, sysex, sizeof(sysex), -1, 0, -1};
            const HRESULT hr = planar ? e->ProcessPlanar(reinterpret_cast<const void* const*>(planarIn), 2,
                                                         reinterpret_cast<void* const*>(planarOut), 2, 64,
                                                         ZUSAMPLETYPE_FLOAT32, &list, &room)
                                      : e->ProcessEvents(in.data(), 2, out.data(), 2, 64, 4, &list, &room);
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(room.lost, 0);
            // Reads the plug-in's record from the shared block right after each call, before the
            // next call replaces it.
            seen[side] += SeenText(*plugin.ctl) + "| ";
            for (int32_t i = 0; i < room.count; ++i) back[side] += EventText(got[i], sysex) + " ";
            back[side] += "| ";
        }
        // Room for one event only: the others are counted, not cut without a word.
        ZUVSTEVENT one {};
        // One event slot and no SysEx pool. Of the four events echoed back (three MIDI, one
        // SysEx), one fits and three are counted as lost.
        ZUVSTEVENTBUFFER small {&one, 1, nullptr, 0, 0, 0, 0};
        EXPECT_EQ(e->ProcessEvents(in.data(), 2, out.data(), 2, 64, 4, &list, &small), S_OK);
        EXPECT_EQ(small.count, 1);
        EXPECT_EQ(small.lost, 3);
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(back[0], back[1]);
    // The first section, from the interleaved call, must show each event at its original frame
    // with its bytes intact.
    EXPECT_EQ(seen[0].substr(0, seen[0].find('|')), "1@0:144,60,100, 1@17:128,60,0, 6@40:240,126,127,6,1,247, "
                                                    "1@63:176,7,127, ");
    // The plug-in sends its events back with the first data byte plus one, SysEx as it came.
    EXPECT_EQ(back[0].substr(0, back[0].find('|')), "1@0:144,61,100, 1@17:128,61,0, 1@63:176,8,127, "
                                                    "6@0:240,126,127,6,1,247, ");
}

TEST_P(ExtensionParity, BadEventsAreRefusedWhole)
{
    TestPlugin plugin;
    ExtensionPair pair(Files(GetParam(), plugin));
    ASSERT_TRUE(pair.Ready());
    // One event past ZUVST_MAX_BLOCK_EVENTS.
    std::vector<ZUVSTEVENT> many(ZUVST_MAX_BLOCK_EVENTS + 1, Midi(0, 0x90, 1, 1));
    ZUVSTEVENT tooLong = Midi(0, 0x90, 1, 1);
    // A MIDI event claiming 5 bytes.
    tooLong.size = 5;
    ZUVSTEVENT unknown = Midi(0, 0x90, 1, 1);
    // An event type the list does not carry.
    unknown.type = 99;
    const struct {
        const char* what;
        std::vector<ZUVSTEVENT> events;
        uint32_t sysexBytes;
    } cases[] = {
        {"a frame past the block", {Midi(64, 0x90, 1, 1)}, 0},
        {"a frame before it", {Midi(-1, 0x90, 1, 1)}, 0},
        {"more than the limit", many, 0},
        {"SysEx past its bytes", {Sysex(0, 2, sizeof(kSysex))}, sizeof(kSysex)},
        {"SysEx of no bytes", {Sysex(0, 0, 0)}, sizeof(kSysex)},
        {"SysEx with no bytes at all", {Sysex(0, 0, 1)}, 0},
        {"a MIDI message of 5 bytes", {tooLong}, 0},
        {"a kind not carried", {unknown}, 0},
    };
    // 64 frames × 2 channels × 4 bytes = 512 bytes each. The output is filled with 0x55 to show
    // any write.
    std::vector<uint8_t> in(64 * 2 * 4), out(in.size(), 0x55);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // When a case has no SysEx bytes, the pool pointer is null.
        const ZUVSTEVENTLIST list {c.events.data(), int32_t(c.events.size()), c.sysexBytes ? kSysex : nullptr,
                                   c.sysexBytes};
        const int32_t received = plugin->eventsReceived;
        for (IZuVstEffect2* e : pair.both) {
            EXPECT_EQ(e->ProcessEvents(in.data(), 2, out.data(), 2, 64, 4, &list, nullptr), E_INVALIDARG);
            // Two planar output channels of 256 bytes, each holding 64 floats, with no input
            // channels.
            void* outs[2] = {out.data(), out.data() + 256};
            EXPECT_EQ(e->ProcessPlanar(nullptr, 0, outs, 2, 64, ZUSAMPLETYPE_FLOAT32, &list, nullptr), E_INVALIDARG);
        }
        EXPECT_EQ(plugin->eventsReceived, received);
        EXPECT_EQ(out, std::vector<uint8_t>(in.size(), 0x55));
    }
}

TEST_P(ExtensionParity, PlanarBlocksGiveTheSameSamples)
{
    // Runs once with the plug-in's double-replacing flag clear and once with it set.
    for (const bool pluginDoubles : {false, true}) {
        TestPlugin plugin;
        if (pluginDoubles) plugin->flags |= zuvst::vst2::effFlagsCanDoubleReplacing;
        ExtensionPair pair(Files(GetParam(), plugin));
        ASSERT_TRUE(pair.Ready());
        const struct {
            ZUSAMPLETYPE type;
            int32_t in, out, frames;
        } layouts[] = {{ZUSAMPLETYPE_FLOAT32, 2, 2, 64},
                       {ZUSAMPLETYPE_FLOAT64, 2, 2, 64},
                       {ZUSAMPLETYPE_FLOAT32, 1, 3, 100},
                       {ZUSAMPLETYPE_FLOAT64, 0, 2, 4096}};
        for (const auto& l : layouts) {
            SCOPED_TRACE(std::to_string(l.type) + " doubles " + std::to_string(pluginDoubles));
            // Bytes per sample and per planar channel. 100 frames of float32 make 400 bytes per
            // channel.
            const size_t bytes = l.type == ZUSAMPLETYPE_FLOAT64 ? 8 : 4, channel = size_t(l.frames) * bytes;
            // At least one byte, so that data() points into a real buffer even for the layout with
            // no inputs.
            std::vector<uint8_t> input(std::max<size_t>(size_t(l.in) * channel, 1));
            for (size_t i = 0; i < input.size() / bytes; ++i) {
                // Values cycle through 0.001 to 0.097 every 97 samples, all nonzero and exact in
                // both float and double.
                const double v = 0.001 * double(i % 97 + 1);
                if (bytes == 8)
                    reinterpret_cast<double*>(input.data())[i] = v;
                else
                    reinterpret_cast<float*>(input.data())[i] = float(v);
            }
            std::vector<uint8_t> output[2];
            // Both sides add to the same counter in the shared block, so the count is taken before
            // either side runs.
            const int32_t blocksBefore = plugin->doubleBlocks;
            for (int side = 0; side < 2; ++side) {
                IZuVstEffect2* e = pair.both[side];
                e->SetParameter(0, 0.3f);
                output[side].assign(size_t(l.out) * channel, 0xAA);
                std::vector<const void*> ins;
                std::vector<void*> outs;
                for (int32_t c = 0; c < l.in; ++c) ins.push_back(input.data() + size_t(c) * channel);
                for (int32_t c = 0; c < l.out; ++c) outs.push_back(output[side].data() + size_t(c) * channel);
                // With no inputs, the input pointer array itself is passed as null.
                EXPECT_EQ(e->ProcessPlanar(l.in ? ins.data() : nullptr, l.in, outs.data(), l.out, l.frames, l.type,
                                           nullptr, nullptr),
                          S_OK);
            }
            EXPECT_EQ(output[0], output[1]);
            // The plug-in's gain on its first channel; its second gets silence in; a host channel past its
            // outputs is silent.
            if (l.in > 0) {
                // Sample 5 of channel 0 is 0.006. With parameter 0 at 0.3 the check expects a
                // factor of 0.6, giving 0.0036 within a relative 1e-6.
                const double first = bytes == 8 ? reinterpret_cast<const double*>(input.data())[5]
                                                : reinterpret_cast<const float*>(input.data())[5];
                const double got = bytes == 8 ? reinterpret_cast<const double*>(output[1].data())[5]
                                              : reinterpret_cast<const float*>(output[1].data())[5];
                EXPECT_NEAR(got, first * 0.6, std::abs(first) * 1e-6);
            }
            // Checks channels from max(in, 1) up to out, which must be all zero bytes. For 1 in
            // and 3 out that is channels 1 and 2.
            for (int32_t c = std::max(l.in, 1); c < l.out; ++c)
                EXPECT_EQ(std::count(output[1].begin() + c * channel, output[1].begin() + (c + 1) * channel, 0),
                          ptrdiff_t(channel))
                    << "channel " << c;
            // Each side adds one double block only when the plug-in can take doubles and the host
            // sends float64. That makes 2 in all. Otherwise the plug-in gets floats, and the count
            // stays put.
            const bool native = pluginDoubles && l.type == ZUSAMPLETYPE_FLOAT64;
            EXPECT_EQ(plugin->doubleBlocks - blocksBefore, native ? 2 : 0);
        }
    }
}

TEST_P(ExtensionParity, RawChunksOf16MiBCrossWhole)
{
    TestPlugin plugin;
    plugin->flags |= zuvst::vst2::effFlagsProgramChunks;
    // 16 MiB, 16777216 bytes.
    constexpr uint32_t kBytes = 16u << 20;
    plugin->bigChunkBytes = kBytes;
    plugin->bigChunkSeed = 3;
    std::vector<uint8_t> pattern(kBytes);
    // Byte i is 3 + 7i mod 256, the same seed the plug-in uses, so the chunk it produces can be
    // compared byte for byte.
    for (uint32_t i = 0; i < kBytes; ++i) pattern[i] = uint8_t(3 + i * 7);
    const uint64_t expectedSum = ZtChunkSum(pattern.data(), kBytes);
    ExtensionPair pair(Files(GetParam(), plugin));
    ASSERT_TRUE(pair.Ready());
    std::vector<uint8_t> fxp[2];
    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(side ? "in a server" : "in process");
        IZuVstEffect2* e = pair.both[side];
        // The program chunk and then the bank chunk, each read, sized alone and written back.
        for (const BOOL bank : {FALSE, TRUE}) {
            IStream* s = MemoryStream();
            uint32_t size = 0;
            ASSERT_EQ(e->GetChunk(bank, s, &size), S_OK);
            EXPECT_EQ(size, kBytes);
            EXPECT_TRUE(Bytes(s) == pattern);
            size = 0;
            // A null stream asks only for the size, which must still be the full 16 MiB.
            EXPECT_EQ(e->GetChunk(bank, nullptr, &size), S_OK);
            EXPECT_EQ(size, kBytes);
            s->Seek(0, ZU_STREAM_SEEK_SET, nullptr);
            // Cleared before SetChunk, so the sum and flag checked next come from this call alone.
            plugin->bigChunkSum = 0;
            plugin->bigChunkZeroAfter = 0;
            EXPECT_EQ(e->SetChunk(bank, s, kBytes), S_OK);
            EXPECT_EQ(plugin->bigChunkSum, expectedSum);
            EXPECT_EQ(plugin->bigChunkZeroAfter, 1);
            s->Release();
        }
        // The same chunk in an fxp record, saved and loaded as before.
        IStream* s = MemoryStream();
        uint32_t written = 0;
        EXPECT_EQ(e->SaveProgram(s, &written), S_OK);
        fxp[side] = Bytes(s);
        // The fxp record is the chunk plus 60 bytes of header.
        EXPECT_EQ(fxp[side].size(), size_t(kBytes) + 60);
        s->Seek(0, ZU_STREAM_SEEK_SET, nullptr);
        plugin->bigChunkSum = 0;
        EXPECT_EQ(e->LoadProgram(s), S_OK);
        EXPECT_EQ(plugin->bigChunkSum, expectedSum);
        s->Release();
    }
    // Both sides must write the same record.
    EXPECT_TRUE(fxp[0] == fxp[1]);

    // What a plug-in or a host may get wrong: a clear status each, nothing written or handed on.
    const struct {
        const char* what;
        int64_t answer;
        int32_t null;
        HRESULT get;
    } wrong[] = {{"a negative size", -5, 0, E_UNEXPECTED},
                 {"a size past the limit", int64_t(ZUVST_MAX_CHUNK_BYTES) + 1, 0, E_UNEXPECTED},
                 {"an empty chunk", 0, 0, E_UNEXPECTED},
                 {"a null pointer", -1, 1, E_UNEXPECTED}};
    for (const auto& w : wrong) {
        SCOPED_TRACE(w.what);
        plugin->chunkAnswer = w.answer; // -1 leaves the plug-in's own size
        plugin->chunkNull = w.null;
        for (IZuVstEffect2* e : pair.both) {
            IStream* s = MemoryStream();
            // Starts at 7, so the call's reset to 0 is visible.
            uint32_t size = 7;
            EXPECT_EQ(e->GetChunk(FALSE, s, &size), w.get);
            EXPECT_EQ(size, 0u);
            EXPECT_TRUE(Bytes(s).empty());
            s->Release();
        }
    }
    // Restores normal chunk answers before the host-side checks.
    plugin->chunkAnswer = -1;
    plugin->chunkNull = 0;
    IStream* shortStream = nullptr;
    // A stream holding only 100 bytes of the pattern.
    ASSERT_EQ(ZuCreateMemoryStream(pattern.data(), 100, &shortStream), S_OK);
    const int32_t sets = plugin->setChunkCount;
    for (IZuVstEffect2* e : pair.both) {
        // Asking for 101 bytes from 100 gives E_UNEXPECTED. An oversized, zero or null request is
        // refused earlier, as E_INVALIDARG.
        EXPECT_EQ(e->SetChunk(FALSE, shortStream, 101), E_UNEXPECTED);
        EXPECT_EQ(e->SetChunk(FALSE, shortStream, ZUVST_MAX_CHUNK_BYTES + 1), E_INVALIDARG);
        EXPECT_EQ(e->SetChunk(FALSE, shortStream, 0), E_INVALIDARG);
        EXPECT_EQ(e->SetChunk(FALSE, nullptr, 10), E_INVALIDARG);
    }
    // None of the refused calls may reach the plug-in's SetChunk.
    EXPECT_EQ(plugin->setChunkCount, sets);
    shortStream->Release();
}

TEST(Extension, ADistributionChunkPluginRoundTrips)
{
    const std::u16string path = Real("lsp-plugins/comp-delay-stereo.so");
    ExtensionPair pair(path);
    ASSERT_TRUE(pair.Ready());
    std::vector<uint8_t> chunk[2];
    for (int side = 0; side < 2; ++side) {
        IZuVstEffect2* e = pair.both[side];
        e->SetParameter(1, 0.625f);
        IStream* s = MemoryStream();
        uint32_t size = 0;
        ASSERT_EQ(e->GetChunk(TRUE, s, &size), S_OK);
        chunk[side] = Bytes(s);
        EXPECT_EQ(chunk[side].size(), size);
        s->Release();
    }
    EXPECT_EQ(chunk[0], chunk[1]);
    // A fresh effect in a server takes the chunk and gives the same back.
    IZuVstEffect* created = pair.server.Create(path);
    // The effect reference is dropped once the extension is obtained; from then on `fresh` holds
    // its own reference.
    IZuVstEffect2* fresh = Extension(created);
    if (created) created->Release();
    ASSERT_TRUE(fresh);
    IStream* before = MemoryStream();
    uint32_t size = 0;
    EXPECT_EQ(fresh->GetChunk(TRUE, before, &size), S_OK);
    EXPECT_NE(Bytes(before), chunk[0]); // the parameter set above is in the chunk
    before->Release();
    IStream* s = nullptr;
    // A stream over the in-process chunk, handed to the effect in the server.
    ASSERT_EQ(ZuCreateMemoryStream(chunk[0].data(), uint32_t(chunk[0].size()), &s), S_OK);
    EXPECT_EQ(fresh->SetChunk(TRUE, s, uint32_t(chunk[0].size())), S_OK);
    IStream* again = MemoryStream();
    size = 0;
    EXPECT_EQ(fresh->GetChunk(TRUE, again, &size), S_OK);
    // The chunk must read back exactly as it was set.
    EXPECT_EQ(Bytes(again), chunk[0]);
    again->Release();
    s->Release();
    fresh->Release();
}

TEST_P(ExtensionParity, QuestionsAnswerAlike)
{
    TestPlugin plugin;
    ExtensionPair pair(Files(GetParam(), plugin));
    ASSERT_TRUE(pair.Ready());
    std::vector<std::string> lines[2];
    for (int side = 0; side < 2; ++side) {
        IZuVstEffect2* e = pair.both[side];
        auto& out = lines[side];
        // The status first, then what the call left behind.
        const auto add = [&](const std::string& what, HRESULT hr, const std::function<std::string()>& value = {}) {
            out.push_back(what + " " + Hr(hr) + " " + (value ? value() : std::string()));
        };
        for (const char16_t* what : {u"receiveVstEvents", u"offline", u"somethingElse"}) {
            // 9 is a sentinel. The expected answers are 1, -1 and 0 for the three queries.
            int32_t answer = 9;
            add("cando", e->CanDo(what, &answer), [&] { return std::to_string(answer); });
        }
        add("cando/null", e->CanDo(nullptr, nullptr));
        add("bypass", e->SetBypass(TRUE));
        ZUVSTSPEAKERS in {}, outs {};
        add("speakers", e->GetSpeakerArrangement(&in, &outs), [&] {
            return std::to_string(in.type) + " " + std::to_string(in.numChannels) + " " +
                   std::to_string(outs.speakers[1]);
        });
        add("setspeakers", e->SetSpeakerArrangement(&in, &outs));
        // A copy of the input arrangement with its channel count changed: first to 1, then to one
        // past the limit.
        ZUVSTSPEAKERS mono = in;
        mono.numChannels = 1;
        add("setspeakers/mono", e->SetSpeakerArrangement(&mono, &outs));
        mono.numChannels = ZUVST_MAX_SPEAKERS + 1;
        add("setspeakers/many", e->SetSpeakerArrangement(&mono, &outs));
        add("precision/64", e->SetProcessPrecision(ZUSAMPLETYPE_FLOAT64));
        add("precision/16", e->SetProcessPrecision(ZUSAMPLETYPE_PCM16));
        add("active", e->SetActive(TRUE));
        // A second activation in a row answers S_FALSE, as the expected list shows.
        add("active/again", e->SetActive(TRUE));
        add("processing", e->SetProcessing(TRUE));
        add("processing/off", e->SetProcessing(FALSE));
        add("inactive", e->SetActive(FALSE));
        add("string2param", e->StringToParameter(2, u"0.75"));
        float value = 0;
        add("param2", e->GetParameter(2, &value), [&] { return std::to_string(value); });
        add("automatable/1", e->CanBeAutomated(1));
        add("automatable/99", e->CanBeAutomated(99));
        add("beginset", e->BeginSetProgram());
        add("endset", e->EndSetProgram());
        int32_t category = 0, version = 0;
        add("category", e->GetCategory(&category, &version),
            [&] { return std::to_string(category) + " " + std::to_string(version); });
        for (int32_t index : {0, 1, 2}) {
            ZUVSTMIDIPROGRAM program {};
            program.index = index;
            int32_t count = -1;
            add("midiprogram/" + std::to_string(index), e->GetMidiProgramName(0, &program, &count), [&] {
                return Text(program.name) + " " + std::to_string(program.program) + " " + std::to_string(count);
            });
        }
        WCHAR text[64] = {};
        add("key/36", e->GetMidiKeyName(0, 0, 36, text, 64), [&] { return Text(text); });
        add("key/37", e->GetMidiKeyName(0, 0, 37, text, 64), [&] { return Text(text); });
        add("key/200", e->GetMidiKeyName(0, 0, 200, text, 64));
        // The second extension, on the same effect.
        IZuVstEffect3* e3 = nullptr;
        // When the second extension is missing, the following lines use E_NOINTERFACE, so both
        // sides still produce the same number of lines.
        add("effect3", e->QueryInterface(IID_IZuVstEffect3, reinterpret_cast<void**>(&e3)));
        for (int32_t channel : {0, 1}) {
            ZUVSTMIDIPROGRAM program {};
            int32_t current = 9;
            add("currentprogram/" + std::to_string(channel),
                e3 ? e3->GetCurrentMidiProgram(channel, &program, &current) : E_NOINTERFACE, [&] {
                    return Text(program.name) + " " + std::to_string(program.index) + " " + std::to_string(current);
                });
        }
        for (int32_t index : {0, 1}) {
            ZUVSTMIDICATEGORY category {};
            category.index = index;
            int32_t count = -1;
            add("midicategory/" + std::to_string(index),
                e3 ? e3->GetMidiProgramCategory(0, &category, &count) : E_NOINTERFACE, [&] {
                    return Text(category.name) + " " + std::to_string(category.parentCategory) + " " +
                           std::to_string(count);
                });
        }
        for (int32_t channel : {0, 1, 16})
            add("changed/" + std::to_string(channel), e3 ? e3->HasMidiProgramsChanged(channel) : E_NOINTERFACE);
        if (e3) e3->Release();
        // Four bytes go in and four come back. The expected line records two bytes of the result,
        // the count and the result value.
        const uint8_t vin[4] = {1, 2, 3, 4};
        uint8_t vout[4] = {};
        uint32_t got = 0;
        int64_t result = 0;
        add("vendor", e->VendorSpecific(5, 4, 0.5f, vin, 4, vout, 4, &got, &result), [&] {
            return std::to_string(vout[0]) + std::to_string(vout[3]) + " " + std::to_string(got) + " " +
                   std::to_string(result);
        });
        // One byte past ZUVST_MAX_VENDOR_BYTES, refused as E_INVALIDARG.
        const std::vector<uint8_t> large(ZUVST_MAX_VENDOR_BYTES + 1);
        add("vendor/large",
            e->VendorSpecific(5, 0, 0, large.data(), uint32_t(large.size()), nullptr, 0, &got, &result));
    }
    EXPECT_EQ(lines[0], lines[1]);
    // lines[1] already equals lines[0], so this fixes both sides to the same expected answers.
    const std::vector<std::string> expected = {"cando 00000000 1",
                                               "cando 00000000 -1",
                                               "cando 00000000 0",
                                               "cando/null 80070057 ",
                                               "bypass 00000000 ",
                                               "speakers 00000000 1 2 2",
                                               "setspeakers 00000000 ",
                                               "setspeakers/mono 00000001 ",
                                               "setspeakers/many 80070057 ",
                                               "precision/64 00000001 ",
                                               "precision/16 80070057 ",
                                               "active 00000000 ",
                                               "active/again 00000001 ",
                                               "processing 00000000 ",
                                               "processing/off 00000000 ",
                                               "inactive 00000000 ",
                                               "string2param 00000000 ",
                                               "param2 00000000 0.750000",
                                               "automatable/1 00000000 ",
                                               "automatable/99 00000001 ",
                                               "beginset 00000000 ",
                                               "endset 00000000 ",
                                               "category 00000000 1 2400",
                                               "midiprogram/0 00000000 Piano 0 2",
                                               "midiprogram/1 00000000 Organ 1 2",
                                               "midiprogram/2 00000001  0 0",
                                               "key/36 00000000 Kick",
                                               "key/37 00000001 ",
                                               "key/200 80070057 ",
                                               "effect3 00000000 ",
                                               "currentprogram/0 00000000 Organ 1 1",
                                               "currentprogram/1 00000001  0 -1",
                                               "midicategory/0 00000000 Keys -1 1",
                                               "midicategory/1 00000001  0 0",
                                               "changed/0 00000000 ",
                                               "changed/1 00000001 ",
                                               "changed/16 80070057 ",
                                               "vendor 00000000 41 4 42",
                                               "vendor/large 80070057 "};
    EXPECT_EQ(lines[0], expected);
}

TEST_P(ExtensionParity, TheHostsExtensionHearsAndAnswers)
{
    TestPlugin plugin;
    plugin->echoEvents = 1;
    plugin->newLatency = 128;
    using namespace zuvst::vst2;
    const int32_t asks[] = {audioMasterGetSampleRate,          audioMasterGetBlockSize,
                            audioMasterGetCurrentProcessLevel, audioMasterGetLanguage,
                            audioMasterGetVendorVersion,       audioMasterGetVendorString,
                            audioMasterGetDirectory,           audioMasterCanDo};
    // Each host question is appended to the callback table with effGetTailSize as its trigger,
    // after any requests already there.
    for (const int32_t op : asks) {
        ZtCallbackRequest& r = plugin->callbacks[plugin->numCallbacks++];
        r = ZtCallbackRequest {};
        r.when = effGetTailSize;
        r.opcode = op;
        if (op == audioMasterCanDo) {
            // CanDo carries its question as text, the one string ExtendedMaster answers yes to.
            r.passText = 1;
            std::strcpy(r.text, "hostThing");
        }
    }
    ExtensionPair pair(Files(GetParam(), plugin));
    ASSERT_TRUE(pair.Ready());
    std::vector<std::string> answers[2];
    ExtendedMaster masters[2];
    for (int side = 0; side < 2; ++side) {
        IZuVstEffect2* e = pair.both[side];
        ExtendedMaster& master = masters[side];
        ASSERT_EQ(e->SetMaster(&master), S_OK);
        e->SetSampleRate(48000);
        // Clears the log, so it holds only the callbacks this side's GetTailSize triggers.
        plugin.ClearLog();
        int32_t tail = 0;
        e->GetTailSize(&tail);
        // Each line gives the opcode, the result and any text. The directory's result is a
        // pointer, so it is shown only as "ptr" or "0".
        for (const ZtLogEntry& entry : plugin.Entries(ZT_CALLBACK))
            answers[side].push_back(std::to_string(entry.opcode) + " " +
                                    (entry.opcode == audioMasterGetDirectory ? std::string(entry.result ? "ptr" : "0")
                                                                             : std::to_string(entry.result)) +
                                    " " + entry.text);
        // The plug-in's MIDI during a block with no room for it, and its new latency, reach the host.
        const ZUVSTEVENT note = Midi(5, 0x90, 64, 90);
        const ZUVSTEVENTLIST list {&note, 1, nullptr, 0};
        std::vector<float> in(128), out(128);
        // With no room passed, the plug-in's echoed MIDI must go to the master's SendEvents
        // instead.
        EXPECT_EQ(e->ProcessEvents(in.data(), 2, out.data(), 2, 64, 4, &list, nullptr), S_OK);
        EXPECT_EQ(plugin->echoAnswer, 1);
        EXPECT_EQ(plugin->ioChangedAnswer, 1);
        int32_t delay = 0;
        EXPECT_EQ(e->GetInitialDelay(&delay), S_OK);
        EXPECT_EQ(delay, 128);
        e->SetMaster(nullptr);
    }
    EXPECT_EQ(answers[0], answers[1]);
    // One line per scripted question, in script order, with the answers ExtendedMaster gives.
    const std::vector<std::string> expected = {"16 96000 ",   "17 333 ",          "23 4 ", "38 2 ", "34 77 ",
                                               "32 1 HostCo", "41 ptr /host/dir", "37 1 "};
    EXPECT_EQ(answers[0], expected);
    for (ExtendedMaster& m : masters) {
        std::lock_guard<std::mutex> g(m.lock);
        EXPECT_EQ(m.delays, std::vector<int32_t> {128});
        // The echoed note comes back at frame 5 with its first data byte raised by one, 64 to 65.
        EXPECT_EQ(m.sent, "1@5:144,65,90, ");
    }
}

// The same two cases as Parity's test plug-in entries.
INSTANTIATE_TEST_SUITE_P(Plugins, ExtensionParity, ::testing::Values("zt", "zt.dll"));
