// Every VST 2 plug-in of the distribution's packages, driven through the factory and cross-checked
// against what its own dispatcher answers a minimal host of the test's own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "effect/test_support.h"
#include "platform/text.h"
#include "zuvst/streams.h"
#include "zuvstwrap/lifetime.h"

using namespace zuvst;
using namespace zuvst::vst2;

namespace {

std::vector<std::string> DistributionPlugins()
{
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/lib/vst", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file() && it->path().extension() == ".so") files.push_back(it->path().string());
    std::sort(files.begin(), files.end());
    return files;
}

intptr_t RawHost(AEffect*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    switch (opcode) {
    case audioMasterVersion: return 2300;
    default: return 0;
    }
}

// What the plug-in answers a host that calls its dispatcher directly.
struct RawAnswers {
    bool ok = false;
    int32_t uniqueID = 0, numParams = 0, numPrograms = 0, numInputs = 0, numOutputs = 0, flags = 0;
    std::string name, vendor, product;
    std::vector<std::string> paramNames;
};

std::string RawString(AEffect* fx, int32_t opcode, int32_t index)
{
    char buffer[1024] = {};
    fx->dispatcher(fx, opcode, index, 0, buffer, 0.0f);
    buffer[vst2::kStringBufferBytes - 1] = 0;
    return buffer;
}

RawAnswers AskDirectly(const std::string& file)
{
    RawAnswers a;
    void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return a;
    auto entry = reinterpret_cast<EntryProc>(dlsym(lib, "main"));
    if (!entry) entry = reinterpret_cast<EntryProc>(dlsym(lib, "VSTPluginMain"));
    AEffect* fx = entry ? entry(RawHost) : nullptr;
    if (fx && fx->magic == kMagic) {
        fx->dispatcher(fx, effOpen, 0, 0, nullptr, 0.0f);
        a.ok = true;
        a.uniqueID = fx->uniqueID;
        a.numParams = fx->numParams;
        a.numPrograms = fx->numPrograms;
        a.numInputs = fx->numInputs;
        a.numOutputs = fx->numOutputs;
        a.flags = fx->flags;
        a.name = RawString(fx, effGetEffectName, 0);
        a.vendor = RawString(fx, effGetVendorString, 0);
        a.product = RawString(fx, effGetProductString, 0);
        for (int32_t i = 0; i < fx->numParams; ++i) a.paramNames.push_back(RawString(fx, effGetParamName, i));
        fx->dispatcher(fx, effClose, 0, 0, nullptr, 0.0f);
    }
    dlclose(lib);
    return a;
}

std::string Narrow(const char16_t* s) { return platform::WideToUtf8String(s); }

class RealPlugin : public ::testing::TestWithParam<std::string> {};

} // namespace

TEST(RealPlugins, DistributionPackagesAreInstalled)
{
    const auto files = DistributionPlugins();
    EXPECT_GE(files.size(), 100u) << "install dpf-plugins-vst and lsp-plugins-vst";
}

TEST_P(RealPlugin, CreateQueryDriveRelease)
{
    const std::string file = GetParam();
    const RawAnswers raw = AskDirectly(file);

    IZuVstEffectFactory* factory = nullptr;
    ASSERT_EQ(CreateEffectFactory(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory)), S_OK);
    const std::u16string path = platform::Utf8ToWideString(file.c_str());
    IZuVstEffect* effect = nullptr;
    const HRESULT created = factory->CreateEffect(path.c_str(), 0, IID_IZuVstEffect, reinterpret_cast<void**>(&effect));
    if (!raw.ok) {
        // A shared library beside the plug-ins (the core library of a plug-in family), not a plug-in.
        EXPECT_EQ(created, ZU_E_PROC_NOT_FOUND);
        factory->Release();
        return;
    }
    ASSERT_EQ(created, S_OK);
    auto* fx = static_cast<CZuVstEffect*>(effect);

    char16_t name[64], vendor[64], product[64];
    ASSERT_EQ(effect->GetEffectName(name, 64), S_OK);
    ASSERT_EQ(effect->GetVendorString(vendor, 64), S_OK);
    ASSERT_EQ(effect->GetProductString(product, 64), S_OK);
    if (!raw.name.empty()) {
        EXPECT_EQ(Narrow(name), raw.name.substr(0, 63));
    } else {
        EXPECT_EQ(Narrow(name), std::filesystem::path(file).stem().string());
    }
    EXPECT_EQ(Narrow(vendor), raw.vendor.substr(0, 63));
    EXPECT_EQ(Narrow(product), raw.product.substr(0, 63));

    ZUVSTEFFECTINFO info {};
    ASSERT_EQ(effect->GetInfo(&info), S_OK);
    EXPECT_EQ(info.uniqueID, raw.uniqueID);
    EXPECT_EQ(info.numParams, raw.numParams);
    EXPECT_EQ(info.numPrograms, raw.numPrograms);
    EXPECT_EQ(info.numInputs, raw.numInputs);
    EXPECT_EQ(info.numOutputs, raw.numOutputs);
    EXPECT_EQ(info.flags, raw.flags);

    EXPECT_EQ(effect->SetSampleRate(44100.0), S_OK);
    EXPECT_EQ(effect->SetBlockSize(512), S_OK);
    for (int32_t i = 0; i < info.numParams; ++i) {
        SCOPED_TRACE("parameter " + std::to_string(i));
        char16_t text[64];
        ASSERT_EQ(effect->GetParameterName(i, text, 64), S_OK);
        EXPECT_EQ(Narrow(text), raw.paramNames[i].substr(0, 63));
        EXPECT_EQ(effect->GetParameterDisplay(i, text, 64), S_OK);
        EXPECT_EQ(effect->GetParameterLabel(i, text, 64), S_OK);
        ZUVSTPARAMPROPS props;
        const HRESULT hr = effect->GetParameterProperties(i, &props);
        EXPECT_TRUE(hr == S_OK || hr == E_NOTIMPL);

        // Set, read back through us and through the plug-in's own getParameter, and set the read value
        // again: it must stay where it is.
        float original = -1.0f;
        ASSERT_EQ(effect->GetParameter(i, &original), S_OK);
        ASSERT_EQ(effect->SetParameter(i, 0.3f), S_OK);
        float ours = -1.0f;
        ASSERT_EQ(effect->GetParameter(i, &ours), S_OK);
        const float theirs = std::clamp(fx->Descriptor()->getParameter(fx->Descriptor(), i), 0.0f, 1.0f);
        EXPECT_EQ(ours, theirs);
        EXPECT_GE(ours, 0.0f);
        EXPECT_LE(ours, 1.0f);
        ASSERT_EQ(effect->SetParameter(i, ours), S_OK);
        float again = -1.0f;
        effect->GetParameter(i, &again);
        EXPECT_NEAR(again, ours, 1e-6f);
        effect->SetParameter(i, original);
    }
    int32_t program = -2;
    EXPECT_EQ(effect->GetProgram(&program), S_OK);
    if (info.numPrograms > 0) {
        char16_t pname[64];
        EXPECT_EQ(effect->GetProgramName(0, pname, 64), S_OK);
    }
    EXPECT_EQ(effect->Start(0), S_OK);
    EXPECT_EQ(effect->Stop(TRUE), S_OK);
    EXPECT_EQ(effect->Release(), 0u);
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(g_cLiveEffects.load(), 0);
}

// Saved from one instance and loaded into a fresh one: equal state. The chunk kind where the plug-in
// declares it (lsp-plugins), the parameter kind otherwise (dpf-plugins).
TEST_P(RealPlugin, PresetsRoundTripAndAudioRuns)
{
    const std::string file = GetParam();
    const std::u16string path = platform::Utf8ToWideString(file.c_str());
    IZuVstEffectFactory* factory = nullptr;
    ASSERT_EQ(CreateEffectFactory(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory)), S_OK);
    const auto make = [&] {
        IZuVstEffect* effect = nullptr;
        factory->CreateEffect(path.c_str(), 0, IID_IZuVstEffect, reinterpret_cast<void**>(&effect));
        if (effect) {
            effect->SetSampleRate(48000.0);
            effect->SetBlockSize(256);
        }
        return effect;
    };
    IZuVstEffect* a = make();
    if (!a) { // the family's core library, not a plug-in
        factory->Release();
        return;
    }
    ZUVSTEFFECTINFO info {};
    a->GetInfo(&info);
    const bool chunks = info.flags & vst2::effFlagsProgramChunks;
    if (file.find("/lsp-plugins/") != std::string::npos) {
        EXPECT_TRUE(chunks);
    }
    std::vector<float> saved(size_t(info.numParams));
    for (int32_t i = 0; i < info.numParams; ++i) {
        a->SetParameter(i, float((i * 37) % 100) / 100.0f);
        a->GetParameter(i, &saved[size_t(i)]);
    }
    // Some audio through the first instance, as a host would run it; plug-ins that settle their state
    // in their processing have then done so before the save.
    std::vector<int16_t> in(size_t(256 * 2), 1000), out(size_t(256 * 2));
    const auto run = [&](IZuVstEffect* e) {
        EXPECT_EQ(e->SetSampleType(ZUSAMPLETYPE_PCM16), S_OK);
        EXPECT_EQ(e->Start(0), S_OK);
        for (int block = 0; block < 4; ++block) EXPECT_EQ(e->Process(in.data(), 2, out.data(), 2, 256, 2), S_OK);
        e->Stop(TRUE);
    };
    run(a);
    IStream* program = nullptr;
    ASSERT_EQ(ZuCreateMemoryStream(nullptr, 0, &program), S_OK);
    uint32_t written = 0;
    ASSERT_EQ(a->SaveProgram(program, &written), S_OK);
    if (!chunks) {
        EXPECT_EQ(written, 56u + 4u * uint32_t(info.numParams));
    }
    // A plug-in whose own chunk changes while it sits idle (work of its own threads, such as rendering an
    // impulse response) has no fixed state to compare; two saves a moment apart tell.
    const auto bytesOf = [](IStream* st) {
        const void* d;
        uint64_t n;
        ZuMemoryStream_GetBytes(st, &d, &n);
        return std::vector<uint8_t>(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    };
    // The room builders add state of their own making (their rendering) to a loaded chunk.
    bool stableState = file.find("/room-builder-") == std::string::npos;
    if (chunks && stableState) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        run(a);
        IStream* second = nullptr;
        ZuCreateMemoryStream(nullptr, 0, &second);
        a->SaveProgram(second, &written);
        stableState = bytesOf(second) == bytesOf(program);
        second->Release();
    }
    a->Release();

    IZuVstEffect* b = make();
    ASSERT_NE(b, nullptr);
    program->Seek(0, ZU_STREAM_SEEK_SET, nullptr);
    ASSERT_EQ(b->LoadProgram(program), S_OK);
    run(b);
    if (chunks) {
        // The chunk is the plug-in's state: saved again from the fresh instance it must be the same.
        // (These plug-ins do not refresh what getParameter answers from a loaded chunk.)
        // Some apply a loaded chunk on threads of their own: give them a moment to settle.
        std::vector<uint8_t> state;
        for (int attempt = 0; attempt < 40; ++attempt) {
            IStream* again = nullptr;
            ZuCreateMemoryStream(nullptr, 0, &again);
            ASSERT_EQ(b->SaveProgram(again, &written), S_OK);
            state = bytesOf(again);
            again->Release();
            if (!stableState || state == bytesOf(program)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            run(b);
        }
        if (stableState) {
            EXPECT_EQ(state, bytesOf(program));
        }
    } else {
        for (int32_t i = 0; i < info.numParams; ++i) {
            float v = -1.0f;
            b->GetParameter(i, &v);
            EXPECT_NEAR(v, saved[size_t(i)], 1e-6f) << "parameter " << i;
        }
    }
    b->Release();
    program->Release();
    factory->Release();
    EXPECT_EQ(g_cLiveEffects.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Distribution, RealPlugin, ::testing::ValuesIn(DistributionPlugins()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string n = std::filesystem::path(info.param).stem().string();
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });
