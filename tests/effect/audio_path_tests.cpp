// The audio path against values computed here, independently of the kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "effect/test_support.h"

using namespace zuvst;

namespace {

// Byte width of one stored sample of the given type, as the library reports it; the test uses it
// to size buffers and to step through them.
int Bytes(int type) { return int(ZuAudio_BytesFromSampleType(type)); }

// Bit width that sets full scale for the integer types. Types not listed fall to 32, which covers
// 19 and 66. The float types also land here, but Decode and Encode return before using it for
// them.
double Bits(int type)
{
    switch (type) {
    case 16:
    case 49: return 8;
    case 17:
    case 64: return 16;
    case 18:
    case 65:
    case 48: return 24;
    default: return 32;
    }
}

// The value a stored sample stands for.
double Decode(int type, const uint8_t* p)
{
    int64_t s = 0;
    switch (type) {
    case 32: {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    case 33: {
        double d;
        std::memcpy(&d, p, 8);
        return d;
    }
    // Type 16 stores 8 bits offset by 128, so byte 0x80 decodes to 0.
    case 16: s = int64_t(p[0]) - 128; break;
    case 49: s = int8_t(p[0]); break;
    case 17: s = int16_t(uint16_t(p[0] | p[1] << 8)); break;
    case 64: s = int16_t(uint16_t(p[1] | p[0] << 8)); break;
    // The 24-bit value is sign-extended by subtracting 2^24 when the top byte's high bit is set.
    // For example, bytes FF FF FF give 16777215 - 16777216 = -1.
    case 18: s = (int64_t(p[0]) | int64_t(p[1]) << 8 | int64_t(p[2]) << 16) - ((p[2] & 0x80) ? (1 << 24) : 0); break;
    case 65: s = (int64_t(p[2]) | int64_t(p[1]) << 8 | int64_t(p[0]) << 16) - ((p[0] & 0x80) ? (1 << 24) : 0); break;
    case 19:
    case 48: {
        int32_t v;
        std::memcpy(&v, p, 4);
        s = v;
        break;
    }
    case 66: s = int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]); break;
    }
    return double(s) / std::ldexp(1.0, int(Bits(type)) - 1);
}

void Encode(int type, double x, uint8_t* p)
{
    if (type == 32) {
        const float f = float(x);
        std::memcpy(p, &f, 4);
        return;
    }
    if (type == 33) {
        std::memcpy(p, &x, 8);
        return;
    }
    // For integer types, x is scaled to full scale, clamped to [-full, full-1] and rounded. For
    // example, at 16 bits, 1.1 gives 36044.8, which clamps to 32767, and -1.1 clamps to -32768.
    // The test's range of -1.1 to 1.1 therefore drives clipping on both ends.
    const double full = std::ldexp(1.0, int(Bits(type)) - 1);
    const int64_t s = int64_t(std::nearbyint(std::clamp(x * full, -full, full - 1)));
    const uint64_t u = uint64_t(s);
    switch (type) {
    case 16: p[0] = uint8_t(s + 128); break;
    case 49: p[0] = uint8_t(s); break;
    case 17:
        p[0] = uint8_t(u);
        p[1] = uint8_t(u >> 8);
        break;
    case 64:
        p[1] = uint8_t(u);
        p[0] = uint8_t(u >> 8);
        break;
    case 18:
        p[0] = uint8_t(u);
        p[1] = uint8_t(u >> 8);
        p[2] = uint8_t(u >> 16);
        break;
    case 65:
        p[2] = uint8_t(u);
        p[1] = uint8_t(u >> 8);
        p[0] = uint8_t(u >> 16);
        break;
    case 19:
    case 48: {
        const int32_t v = int32_t(s);
        std::memcpy(p, &v, 4);
        break;
    }
    case 66:
        p[0] = uint8_t(u >> 24);
        p[1] = uint8_t(u >> 16);
        p[2] = uint8_t(u >> 8);
        p[3] = uint8_t(u);
        break;
    }
}

// One test case. hostIn and hostOut are the channel counts handed to Process, plugIn and plugOut
// are the plug-in's own counts, canMono adds effFlagsCanMono, and nullInput passes a null input
// pointer.
struct Layout {
    const char* name;
    int hostIn, hostOut, plugIn, plugOut;
    bool canMono, nullInput;
};

struct AudioFixture : ::testing::Test {
    TestPlugin plugin;
    std::unique_ptr<EffectHolder> fx;
    // Builds a fresh EffectHolder for the given channel counts and flags. The old holder is
    // destroyed before the plugin's fields are rewritten, so the new holder is made from the new
    // values.
    void Make(int inputs, int outputs, int32_t flags = vst2::effFlagsCanReplacing, float gainParam = 0.25f)
    {
        fx.reset();
        plugin->numInputs = inputs;
        plugin->numOutputs = outputs;
        plugin->flags = flags;
        plugin->params[0] = gainParam; // gain 2 * 0.25 = 0.5
        fx = std::make_unique<EffectHolder>(plugin.path);
        ASSERT_EQ(fx->status, S_OK);
    }
};

using AudioPath = AudioFixture;

} // namespace

TEST_F(AudioPath, EveryHostTypeAndLayoutAgainstIndependentValues)
{
    // The first field of each entry names the case in the trace. The fields that follow are
    // hostIn, hostOut, plugIn, plugOut, canMono and nullInput.
    const Layout layouts[] = {
        {"mono into 2x2 with mono flag", 1, 1, 2, 2, true, false},
        {"mono into 2x2 without it", 1, 2, 2, 2, false, false},
        {"stereo", 2, 2, 2, 2, false, false},
        {"4 in 4 out against 2x2", 4, 4, 2, 2, false, false},
        {"1 output against 2", 2, 1, 2, 2, false, false},
        {"null input", 2, 2, 2, 2, false, true},
        {"mono into a plug-in without inputs", 1, 2, 0, 2, false, false},
    };
    // The fixed seed makes the random input the same on every run.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> dist(-1.1, 1.1);
    const int frames = 37;
    for (int type : {16, 17, 18, 19, 32, 33, 48, 49, 64, 65, 66}) {
        for (const Layout& l : layouts) {
            SCOPED_TRACE(std::string(l.name) + ", type " + std::to_string(type));
            Make(l.plugIn, l.plugOut, vst2::effFlagsCanReplacing | (l.canMono ? vst2::effFlagsCanMono : 0));
            ASSERT_EQ(fx->effect->SetSampleType(type), S_OK);
            const int b = Bytes(type);
            // The output is prefilled with 0xA5 so that any byte the path leaves unwritten breaks
            // the byte comparison.
            std::vector<uint8_t> in(size_t(frames * l.hostIn * b)), out(size_t(frames * l.hostOut * b), 0xA5);
            for (int i = 0; i < frames * l.hostIn; ++i) Encode(type, dist(rng), &in[size_t(i * b)]);
            ASSERT_EQ(
                fx->effect->Process(l.nullInput ? nullptr : in.data(), l.hostIn, out.data(), l.hostOut, frames, b),
                S_OK);
            for (int f = 0; f < frames; ++f)
                for (int o = 0; o < l.hostOut; ++o) {
                    // What reaches plug-in input i, as float.
                    const auto pluginInput = [&](int i) -> double {
                        if (l.nullInput || i >= l.plugIn) return 0.0;
                        // Host channels are mapped to plug-in inputs. With a mono host, input 0
                        // always takes host channel 0, and input 1 takes it too only when canMono
                        // is set and the plug-in has two inputs; otherwise input 1 is silent. With
                        // more host channels, plug-in input i reads host channel i.
                        const int hostChannel = l.hostIn == 1 ? (i == 0 || (l.canMono && l.plugIn == 2) ? 0 : -1) : i;
                        if (hostChannel < 0 || hostChannel >= l.hostIn) return 0.0;
                        // The value is narrowed to float, because the plug-in sees float samples.
                        return float(Decode(type, &in[size_t((f * l.hostIn + hostChannel) * b)]));
                    };
                    std::vector<uint8_t> expected(static_cast<size_t>(b), 0);
                    // Outputs the plug-in has carry its input times 0.5, computed in float and
                    // then re-encoded. Host outputs beyond plugOut carry silence: 0x80 for type
                    // 16, whose zero is offset by 128, and zero bytes otherwise.
                    if (o < l.plugOut)
                        Encode(type, double(float(pluginInput(o)) * 0.5f), expected.data());
                    else
                        std::fill(expected.begin(), expected.end(), type == 16 ? 0x80 : 0x00);
                    // The comparison is byte for byte, so rounding and clipping must match
                    // exactly.
                    ASSERT_EQ(0, std::memcmp(expected.data(), &out[size_t((f * l.hostOut + o) * b)], size_t(b)))
                        << "frame " << f << " channel " << o;
                }
        }
    }
}

TEST_F(AudioPath, BufferLifeCycleLeavesNoStaleSamples)
{
    Make(2, 2);
    std::vector<float> loud(2 * 512, 0.75f), out(2 * 512, -9.0f);
    // Blocks of varying length are run at gain 0.5, so 0.75 in gives 0.375 out.
    for (int frames : {256, 512, 128}) {
        ASSERT_EQ(fx->effect->Process(loud.data(), 2, out.data(), 2, frames, 4), S_OK);
        for (int i = 0; i < 2 * frames; ++i) ASSERT_EQ(out[size_t(i)], 0.375f);
    }
    // A shorter block with silent input after a longer loud one: nothing of the old block remains.
    ASSERT_EQ(fx->effect->Process(nullptr, 2, out.data(), 2, 100, 4), S_OK);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(out[size_t(i)], 0.0f);
    // The last loud block was 128 frames and wrote floats 0 to 255, so float 200 still holds 0.375
    // from it.
    EXPECT_EQ(out[200], 0.375f); // beyond the block: the host's buffer is not written
}

TEST_F(AudioPath, ChannelCountsOfThePlugin)
{
    // The host always has two channels fed 0.5, giving 0.25 on each channel the plug-in has. A
    // plug-in with 0 channels yields silence, and one with 64 channels fills both host channels.
    for (int channels : {0, 1, 2, 64}) {
        SCOPED_TRACE(channels);
        Make(channels, channels);
        std::vector<float> in(2 * 64, 0.5f), out(2 * 64, -1.0f);
        ASSERT_EQ(fx->effect->Process(in.data(), 2, out.data(), 2, 64, 4), S_OK);
        for (int f = 0; f < 64; ++f) {
            EXPECT_EQ(out[size_t(2 * f)], channels >= 1 ? 0.25f : 0.0f);
            EXPECT_EQ(out[size_t(2 * f + 1)], channels >= 2 ? 0.25f : 0.0f);
        }
    }
    // Channel counts that change after the tables were made get tables of their own.
    Make(2, 2);
    std::vector<float> in(2 * 32, 0.5f), out(2 * 32);
    fx->effect->Process(in.data(), 2, out.data(), 2, 32, 4);
    // The counts are raised after a first Process has already run, and the next call must still
    // succeed.
    fx->effect->Descriptor()->numInputs = 64;
    fx->effect->Descriptor()->numOutputs = 64;
    EXPECT_EQ(fx->effect->Process(in.data(), 2, out.data(), 2, 32, 4), S_OK);
    // The counts are put back to the values the plug-in was made with.
    fx->effect->Descriptor()->numInputs = 2;
    fx->effect->Descriptor()->numOutputs = 2;
}

TEST_F(AudioPath, FaultHalfwayDeliversWhatWasWritten)
{
    Make(2, 2);
    plugin->faultKind = ZT_FAULT_NULL_DEREF;
    plugin->faultWhere = ZT_AT_PROCESS;
    // At PCM16, an input of 8192 times gain 0.5 gives 4096.
    std::vector<int16_t> in(2 * 64, 8192), out(2 * 64, 0);
    ASSERT_EQ(fx->effect->SetSampleType(ZUSAMPLETYPE_PCM16), S_OK);
    // A second round checks that a call following a fault behaves the same way as the first.
    for (int round = 0; round < 2; ++round) {
        // The output as it stands, and a status that says the block was not processed whole.
        ASSERT_EQ(fx->effect->Process(in.data(), 2, out.data(), 2, 64, 2), ZU_E_EXCEPTION);
        for (int f = 0; f < 64; ++f) {
            // The first 32 frames are processed before the fault; the rest of the block holds the
            // input copied through.
            EXPECT_EQ(out[size_t(2 * f)], f < 32 ? 4096 : 8192) << f; // processed, then the copied input
            EXPECT_EQ(out[size_t(2 * f + 1)], f < 32 ? 4096 : 8192) << f;
        }
    }
}

TEST_F(AudioPath, RefusedCalls)
{
    Make(2, 2);
    std::vector<float> buf(64, 0.5f), out(64, 7.0f);
    // A byte width of 2 does not match the current float type, so the call is refused, and the
    // output is left untouched, as the next line checks.
    EXPECT_EQ(fx->effect->Process(buf.data(), 2, out.data(), 2, 16, 2), E_INVALIDARG); // bytes per sample
    EXPECT_EQ(out[0], 7.0f);
    EXPECT_EQ(fx->effect->Process(buf.data(), 2, nullptr, 2, 16, 4), E_INVALIDARG);
    EXPECT_EQ(fx->effect->Process(buf.data(), -1, out.data(), 2, 16, 4), E_INVALIDARG);
    EXPECT_EQ(fx->effect->Process(buf.data(), 2, out.data(), -2, 16, 4), E_INVALIDARG);
    EXPECT_EQ(fx->effect->Process(buf.data(), 2, out.data(), 2, -1, 4), E_INVALIDARG);
    // Type 0 is accepted as a setting, but with it Process is refused even at 0 bytes per sample.
    EXPECT_EQ(fx->effect->SetSampleType(0), S_OK);
    EXPECT_EQ(fx->effect->Process(buf.data(), 2, out.data(), 2, 16, 0), E_INVALIDARG); // no kernels
    // This type is reported as 0 bytes wide, so Process is refused at 4 bytes and accepted only at
    // 0.
    EXPECT_EQ(fx->effect->SetSampleType(ZUSAMPLETYPE_PCM24_RA), S_OK);
    EXPECT_EQ(fx->effect->Process(buf.data(), 2, out.data(), 2, 16, 4), E_INVALIDARG); // reported as 0 bytes
    EXPECT_EQ(fx->effect->Process(buf.data(), 2, out.data(), 2, 8, 0), S_OK);          // only 0 passes for it
    EXPECT_EQ(fx->effect->SetSampleType(ZUSAMPLETYPE_FLOAT32), S_OK);
    // A block of zero frames is accepted.
    EXPECT_EQ(fx->effect->Process(buf.data(), 2, out.data(), 2, 0, 4), S_OK);
}
