/*
 * Checks the audio library's sample-format conversion kernels, and its stereo split, join and mute
 * helpers. The checks use fixed boundary tables, every 8- and 16-bit input, and a rounding
 * computed here. Convert fetches a kernel with ZuAudio_GetCopyChannelsFunction2 and runs it over
 * one channel. The equality tests draw source bytes from the shared SourcePool through Pool(), and
 * sweep the lengths from FrameCounts and the builds from SimdBuilds. They use the plain kernel
 * table as the reference that every SIMD build and whole-block routine must match byte for byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "support/audio/kernel_table.h"
#include "support/audio/stereo_s16.h"
#include "zuvst/support.h"

using namespace zuvst::audio;
using Bytes = std::vector<uint8_t>;

namespace {

// Every type code the selector pairs with something. 128 and 129 only appear in the few pairs
// listed in SelectorHoldsExactlyThePairsOfTheTable.
const int kTypes[] = {16, 17, 18, 19, 32, 33, 48, 49, 64, 65, 66, 128, 129};

// The bytes of a list of samples as this machine stores them.
template <typename T> Bytes Pack(std::initializer_list<T> v)
{
    // The byte count is the element count times the element size, so I16({1, 2}) is 4 bytes in the
    // machine's own order, matching how the kernels store samples.
    Bytes b(v.size() * sizeof(T));
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
}
// Typed wrappers let a braced list deduce its element type; F32({1.0f}) gives 4 bytes, F64({1.0})
// gives 8.
Bytes F32(std::initializer_list<float> v) { return Pack(v); }
Bytes F64(std::initializer_list<double> v) { return Pack(v); }
Bytes I32(std::initializer_list<int32_t> v) { return Pack(v); }
Bytes I16(std::initializer_list<int16_t> v) { return Pack(v); }

// The library reports 0 bytes for 128 (checked at the end of SplitJoinAndSilence), yet the tests
// treat 128 and 129 as 4-byte words, so both are special-cased.
int Size(int type) { return type == 128 || type == 129 ? 4 : int(ZuAudio_BytesFromSampleType(type)); }

Bytes Convert(int dst, int src, const Bytes& in)
{
    // A null kernel records a failure here, and Convert then returns the 0xEE fill untouched.
    const auto kernel = ZuAudio_GetCopyChannelsFunction2(dst, src);
    EXPECT_NE(kernel, nullptr) << dst << " <- " << src;
    // Any trailing bytes short of a whole source sample are ignored.
    const int frames = int(in.size()) / Size(src);
    // The 0xEE fill makes any sample the kernel fails to write show up as a mismatch.
    Bytes out(size_t(frames) * Size(dst), 0xEE);
    // The arguments are destination, destination channel count, destination channel index, source,
    // source channel count, source channel index, frames; here both sides are one channel.
    if (kernel) kernel(out.data(), 1, 0, in.data(), 1, 0, frames);
    return out;
}

} // namespace

// Each row converts `in` from src to dst and expects exact bytes. For 17<-32, 1.5/32768 scales to
// 1.5, which ties to the even 2; 2.5 also gives 2; 2.0 clamps to 32767. For 16<-32, 0.0 gives
// 0x80, the middle of the unsigned byte range.
TEST(AudioKernels, BoundaryTable)
{
    const double inf = INFINITY;
    struct Row {
        int dst, src;
        Bytes in, expected;
    } rows[] = {
        // Float to 16-bit: clamp before rounding, ties to even.
        {17, 32, F32({1.0f, -1.0f, 0.5f, 0.5f / 32768, 1.5f / 32768, 2.5f / 32768, -0.5f / 32768, 2.0f, -3.0f}),
         I16({32767, -32768, 16384, 0, 2, 2, 0, 32767, -32768})},
        {16, 32, F32({1.0f, -1.0f, 0.0f, 7.0f, -7.0f}), Bytes {0xFF, 0x00, 0x80, 0xFF, 0x00}},
        {49, 32, F32({1.0f, -1.0f, 0.0f}), Bytes {0x7F, 0x80, 0x00}},
        {18, 32, F32({1.0f, -1.0f}), Bytes {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}},
        {65, 32, F32({1.0f}), Bytes {0x7F, 0xFF, 0xFF}},
        {48, 32, F32({1.0f, -1.0f}), I32({8388607, -8388608})},
        {19, 32, F32({1.0f, -1.0f, 0.0f}), I32({2147483647, INT32_MIN, 0})},
        {66, 32, F32({1.0f}), Bytes {0x7F, 0xFF, 0xFF, 0xFF}},
        {64, 32, F32({-1.0f}), Bytes {0x80, 0x00}},
        {128, 32, F32({-1.0f, 1.0f}), I32({-32768, 32767})},
        {129, 32, F32({-1.0f, 1.0f}), I32({-8388608, 8388607})},
        {17, 32, F32({NAN, -NAN}), I16({0, 0})}, // a NaN becomes silence
        {16, 32, F32({NAN}), Bytes {0x80}},
        {33, 32, F32({0.1f, -float(inf)}), F64({double(0.1f), -inf})}, // widened exactly
        // To float.
        {32, 16, Bytes {0x00, 0x80, 0xFF}, F32({-1.0f, 0.0f, 0.9921875f})},
        {32, 17, I16({-32768, 32767}), F32({-1.0f, 0.999969482421875f})},
        {32, 18, Bytes {0xFF, 0xFF, 0x7F}, F32({0.99999988079071044921875f})},
        {32, 19, I32({2147483647, INT32_MIN}), F32({1.0f, -1.0f})},
        {32, 48, I32({8388608, -16777216}), F32({1.0f, -2.0f})}, // the whole word, no clamp
        {32, 64, Bytes {0x80, 0x00, 0x40, 0x00}, F32({-1.0f, 0.5f})},
        {32, 65, Bytes {0x80, 0x00, 0x00}, F32({-1.0f})},
        {32, 66, Bytes {0x40, 0x00, 0x00, 0x00}, F32({0.5f})},
        {32, 128, I32({0x7FFF0000 | 0x8000}), F32({-1.0f})},  // the low 16 bits only
        {32, 129, I32({int32_t(0xAB800000u)}), F32({-1.0f})}, // the low 24 bits only
        {32, 33, F64({1e300, -1e300, 0.5}), F32({INFINITY, -INFINITY, 0.5f})},
        {33, 17, I16({-32768, 16384}), F64({-1.0, 0.5})},
        // Integer to integer.
        {17, 16, Bytes {0x00, 0xFF}, I16({-32768, 127 << 8})},
        {16, 49, Bytes {0x80, 0x7F}, Bytes {0x00, 0xFF}},
        {17, 19, I32({0x00018000, 0x00028000, 2147483647}), I16({2, 2, 32767})}, // ties to even
        {19, 48, I32({16777216, -16777216}), I32({8388607 << 8, INT32_MIN})},    // clamped first
        {65, 48, I32({0x01234567}), Bytes {0x23, 0x45, 0x67}},                   // low 24 bits as they stand
        {18, 48, I32({0x01234567}), Bytes {0xFF, 0xFF, 0x7F}},
        {64, 17, I16({0x1234}), Bytes {0x12, 0x34}},
        {48, 128, I32({-1}), I32({-256})},
        {129, 17, I16({-2}), I32({-512})},
        {17, 129, I32({0x00FFFF80}), I16({0})}, // -128 / 256 = -0.5 rounds to 0
    };
    // Rows compare whole byte vectors, so a wrong length or a stray byte fails too.
    for (const Row& r : rows) EXPECT_EQ(Convert(r.dst, r.src, r.in), r.expected) << r.dst << " <- " << r.src;
}

TEST(AudioKernels, SelectorHoldsExactlyThePairsOfTheTable)
{
    // Builds the expected selector contents: 11 x 11 = 121 pairs among the eleven ordinary types,
    // plus 8 with 128/129 as source, 2 more with 128 as source, and 6 with 128/129 as destination.
    std::set<std::pair<int, int>> expected;
    const int eleven[] = {16, 17, 18, 19, 32, 33, 48, 49, 64, 65, 66};
    for (int d : {16, 49, 64, 65, 66, 17, 18, 32, 33, 19, 48})
        for (int s : eleven) expected.insert({d, s});
    for (int d : {17, 18, 32, 33}) expected.insert({d, 128}), expected.insert({d, 129});
    for (int d : {19, 48}) expected.insert({d, 128});
    for (int d : {128, 129})
        for (int s : {17, 18, 32}) expected.insert({d, s});
    // 121 + 8 + 2 + 6 = 137; this guards the set construction itself before it is used as the
    // oracle.
    ASSERT_EQ(expected.size(), 137u);
    std::vector<int> candidates(std::begin(kTypes), std::end(kTypes));
    // Five out-of-range codes join the 13 valid ones, so all 18 x 18 = 324 pairs are queried, and
    // any pair with an invalid code must give null.
    candidates.insert(candidates.end(), {0, 1, 20, 130, -1});
    for (int d : candidates)
        for (int s : candidates)
            EXPECT_EQ(ZuAudio_GetCopyChannelsFunction2(d, s) != nullptr, expected.count({d, s}) == 1) << d << "," << s;
}

// Every 8- and 16-bit input through each kernel that reads it, against values computed here.
TEST(AudioKernels, ExhaustiveSmallInputs)
{
    for (int src : {16, 49, 17, 64}) {
        // One-byte types enumerate 256 inputs, two-byte types 65536.
        const int bytes = Size(src), count = bytes == 1 ? 256 : 65536;
        Bytes in(size_t(count) * bytes);
        // Each index copies the first `bytes` bytes of its own storage into its slot.
        for (int i = 0; i < count; ++i) std::memcpy(&in[size_t(i) * bytes], &i, bytes);
        // Decodes each input independently of the kernels: 16 is unsigned offset by 128, 49 is a
        // signed byte, 17 is little-endian and 64 is big-endian 16-bit.
        const auto value = [&](int i) -> int32_t {
            const uint8_t* p = &in[size_t(i) * bytes];
            switch (src) {
            case 16: return int32_t(p[0]) - 128;
            case 49: return int8_t(p[0]);
            case 17: return int16_t(p[0] | p[1] << 8);
            default: return int16_t(p[0] << 8 | p[1]);
            }
        };
        // Full scale is the type's most negative value, so 8-bit -128 and 16-bit -32768 both map
        // to -1.0.
        const double scale = bytes == 1 ? 128.0 : 32768.0;
        // Widening to type 19 must shift the value to the top of the 32-bit word: 8-bit 127
        // becomes 127 << 24, 16-bit -32768 becomes -32768 << 16.
        const Bytes f = Convert(32, src, in), d = Convert(33, src, in), w = Convert(19, src, in);
        for (int i = 0; i < count; ++i) {
            float got;
            double gotD;
            int32_t gotW;
            std::memcpy(&got, &f[size_t(i) * 4], 4);
            std::memcpy(&gotD, &d[size_t(i) * 8], 8);
            std::memcpy(&gotW, &w[size_t(i) * 4], 4);
            ASSERT_EQ(got, float(value(i) / scale)) << src << " " << i;
            ASSERT_EQ(gotD, value(i) / scale);
            // The expectation is computed in 64 bits, so -128 * 2^24 = -2^31 is formed without
            // overflow.
            ASSERT_EQ(int64_t(gotW), int64_t(value(i)) * (int64_t(1) << (32 - 8 * bytes)));
        }
        // And back: float to the same type gives the input again.
        EXPECT_EQ(Convert(src, 32, f), in) << src;
    }
}

TEST(AudioKernels, FloatToIntegerAgainstIndependentRounding)
{
    // A fixed seed keeps the random inputs the same on every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.2f, 1.2f);
    std::vector<float> x(20000);
    for (float& v : x) v = dist(rng);
    // The first 200 inputs are exact 16-bit ties: i = 0 gives -99.5/32768, i = 199 gives
    // 99.5/32768.
    for (int i = 0; i < 200; ++i) x[size_t(i)] = (float(i) - 100.0f + 0.5f) / 32768.0f; // halfway values
    Bytes in(x.size() * 4);
    std::memcpy(in.data(), x.data(), in.size());
    for (int dst : {16, 17, 18, 19, 48}) {
        // Sample width in bits per destination type; 18 and 48 both carry 24 bits.
        const int bits = dst == 16 ? 8 : dst == 17 ? 16 : dst == 19 ? 32 : 24;
        // For 16 bits this gives lo = -32768 and hi = 32767, the clamp bounds after scaling by
        // -lo.
        const double lo = -std::ldexp(1.0, bits - 1), hi = std::ldexp(1.0, bits - 1) - 1;
        const Bytes out = Convert(dst, 32, in);
        for (size_t i = 0; i < x.size(); ++i) {
            // Scales in double (exact for a float times a power of two), clamps, then rounds with
            // nearbyint in the default mode, ties to even. For 16 bits, x = 1.2 gives 39321.6,
            // which clamps to 32767.
            const int64_t expected = int64_t(std::nearbyint(std::clamp(double(x[i]) * -lo, lo, hi)));
            int64_t got = 0;
            const uint8_t* p = &out[i * size_t(Size(dst))];
            if (dst == 16) got = int64_t(p[0]) - 128;
            if (dst == 17) got = int16_t(p[0] | p[1] << 8);
            // The three little-endian bytes are placed in the top of a 32-bit word and shifted
            // back down by 8, which carries the sign of the third byte.
            if (dst == 18) got = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
            if (dst == 19 || dst == 48) {
                int32_t v;
                std::memcpy(&v, p, 4);
                got = v;
            }
            ASSERT_EQ(got, expected) << dst << " x=" << x[i];
        }
    }
}

TEST(AudioKernels, ChannelAddressingAndNoOps)
{
    const auto k = ZuAudio_GetCopyChannelsFunction2(17, 17);
    // Nine samples read as three frames of three channels.
    const Bytes in = I16({1, 2, 3, 4, 5, 6, 7, 8, 9});
    Bytes out(6, 0xEE);
    // Channel index 2 of stride 3 picks samples 3, 6 and 9.
    k(out.data(), 1, 0, in.data(), 3, 2, 3); // the third channel of each frame
    EXPECT_EQ(out, I16({3, 6, 9}));
    // Zero and negative frame counts must leave the previous output as it was.
    k(out.data(), 1, 0, in.data(), 3, 2, 0);
    k(out.data(), 1, 0, in.data(), 3, 2, -4);
    EXPECT_EQ(out, I16({3, 6, 9}));
    // The same-type kernel on one address with more destination channels writes nothing.
    Bytes buf = F32({1, 2, 3, 4});
    ZuAudio_GetCopyChannelsFunction2(32, 32)(buf.data(), 2, 0, buf.data(), 1, 0, 2);
    EXPECT_EQ(buf, F32({1, 2, 3, 4}));
}

// Source bytes for the equality tests: random bits, and for float sources mostly ordinary values mixed
// with the ones whose conversion has rules of its own (ties, bounds, NaN, infinities, tiny and huge).
// Tame floats have those only now and then, so that whole stretches take the kernels' fast way.
struct SourcePool {
    // `bits` serves every integer type, `floats` and `doubles` hold the mixed values, and `tame`
    // holds mostly in-range floats.
    Bytes bits, floats, doubles, tame;
    // 12616 samples, so a take of 4097 frames of three channels started up to 63 samples in still
    // fits: 12291 + 63 < 12616.
    static constexpr size_t kSamples = 4200 * 3 + 16;
    SourcePool()
    {
        std::mt19937 rng(42);
        bits.resize(kSamples * 8);
        for (auto& b : bits) b = uint8_t(rng());
        const double specials[] = {NAN,
                                   -NAN,
                                   INFINITY,
                                   -INFINITY,
                                   1.0,
                                   -1.0,
                                   0.0,
                                   -0.0,
                                   1e-40,
                                   -1e-45,
                                   3e38,
                                   -3e38,
                                   65536.0,
                                   -65536.0,
                                   2.0,
                                   32767.0 / 32768,
                                   8388607.0 / 8388608,
                                   127.0 / 128};
        std::vector<double> values(kSamples);
        for (double& v : values) {
            // One draw in eight takes a special, one a tie, one a random float pattern; the other
            // five are ordinary values.
            switch (rng() % 8) {
            case 0: v = specials[rng() % std::size(specials)]; break;
            case 1: { // halfway between two integers of some width, and just beside it
                // A tie for an 8-, 16- or 32-bit scale, e.g. bits 8 and k = 3 give 3.5/128,
                // randomly negated.
                const int bits = 8 << (rng() % 3);
                v = (double(int(rng() % 512) - 256) + 0.5) / std::ldexp(1.0, bits - 1) * (rng() % 2 ? 1 : -1);
                break;
            }
            case 2: { // a random bit pattern, NaN payloads included
                uint32_t u = uint32_t(rng());
                float f;
                std::memcpy(&f, &u, 4);
                // Widening keeps every float exactly, so float sources see every exponent,
                // including subnormals and NaNs.
                v = f;
                break;
            }
            // (-2500..2499)/2000 spans -1.25 to 1.2495, so some ordinary values fall outside full
            // scale.
            default: v = double(int(rng() % 5000) - 2500) / 2000.0;
            }
        }
        floats.resize(kSamples * 4);
        doubles.resize(kSamples * 8);
        for (size_t i = 0; i < kSamples; ++i) {
            // `floats` gets each value rounded to float, while `doubles` keeps the full double.
            const float f = float(values[i]);
            std::memcpy(&floats[i * 4], &f, 4);
            std::memcpy(&doubles[i * 8], &values[i], 8);
        }
        uint64_t nan = 0x7FF4000000000123u; // a signalling NaN with a payload
        // Written after the loop so it lands in sample 1 of `doubles` as stored, rather than being
        // overwritten.
        std::memcpy(&doubles[8], &nan, 8);
        tame.resize(kSamples * 4);
        for (size_t i = 0; i < kSamples; ++i) {
            float f = float(values[i]);
            // Anything not strictly below 1 in magnitude, including NaN since the comparison fails
            // for it, is replaced 999 times in 1000 by (-10000..9999)/10001, which stays within
            // (-1, 1).
            if (!(std::fabs(f) < 1.0f) && rng() % 1000) f = float(int(rng() % 20000) - 10000) / 10001.0f;
            std::memcpy(&tame[i * 4], &f, 4);
        }
    }
    // `bytes` source bytes of a type, starting anywhere in the pool.
    Bytes Take(int type, size_t bytes, std::mt19937& rng, bool tamed = false) const
    {
        // Picks the pool by type: floats (tame or not) for 32, doubles for 33, random bits for
        // every other type.
        const Bytes& from = type == 32 ? (tamed ? tame : floats) : type == 33 ? doubles : bits;
        const int size = Size(type);
        // The start is a whole number of samples, 0 to 63, so takes stay sample-aligned but vary
        // their content.
        const size_t start = size_t(rng() % 64) * size_t(size);
        Bytes out(bytes);
        // Copies at most what the pool holds past `start`; any shortfall stays zero, and the
        // vector is exactly `bytes` long.
        if (bytes) std::memcpy(out.data(), from.data() + start, std::min(bytes, from.size() - start));
        return out;
    }
};

const SourcePool& Pool()
{
    // A function-local static, built once on first use and shared by every test that calls Pool().
    static const SourcePool pool;
    return pool;
}

// Every length up to 40, and the unrolled loops' edges up to a 4096-frame block and past it.
std::vector<int> FrameCounts()
{
    std::vector<int> counts;
    for (int f = 0; f <= 40; ++f) counts.push_back(f);
    // Counts around the 16-, 32- and 64-sample steps, around 256 and 1024, and on both sides of
    // 4096.
    for (int f : {47, 48, 49, 63, 64, 65, 127, 255, 257, 1023, 4093, 4095, 4096, 4097}) counts.push_back(f);
    return counts;
}

// SSE2 is always included. AVX2 is added when the active table is AVX2 or AVX-512 VBMI, and
// AVX-512 VBMI only when it is active, so no build the processor lacks is ever called.
std::vector<const KernelTable*> SimdBuilds()
{
    std::vector<const KernelTable*> builds {&Sse2Kernels()};
    // The builds this processor runs.
    if (&ActiveKernels() == &Avx2Kernels() || &ActiveKernels() == &Avx512VbmiKernels())
        builds.push_back(&Avx2Kernels());
    if (&ActiveKernels() == &Avx512VbmiKernels()) builds.push_back(&Avx512VbmiKernels());
    return builds;
}

// For every plain kernel, its output is the reference, and each SIMD build's kernel from
// FindKernel must produce identical bytes on an identical starting buffer, including the bytes
// between and after the addressed samples.
TEST(AudioKernels, EveryBuildGivesTheSameBytes)
{
    std::mt19937 rng(42);
    const KernelTable& plain = PlainKernels();
    // Equal to kKernelPairs, so the loop visits each selectable pair once.
    ASSERT_EQ(plain.count, kKernelPairs);
    for (int e = 0; e < plain.count; ++e) {
        const KernelEntry& entry = plain.entries[e];
        const int db = Size(entry.dst), sb = Size(entry.src);
        for (int frames : FrameCounts()) {
            // The layouts the audio path uses (one channel each side, a channel out of or into two), then
            // any other; buffers at any byte address.
            for (int layout = 0; layout < (frames > 40 ? 4 : 1); ++layout) {
                uint32_t sch = 1 + rng() % 3, dch = 1 + rng() % 3;
                // Layout 1, and every short count divisible by 4, uses one channel on each side;
                // e.g. frames 8 always does.
                if (layout == 1 || (frames <= 40 && frames % 4 == 0)) sch = dch = 1;
                if (layout == 2) sch = 2, dch = 1;
                if (layout == 3) sch = 1, dch = 2;
                // The channel index is kept below its count, so every access stays inside a frame.
                const uint32_t sc = rng() % sch, dc = rng() % dch;
                const size_t soff = rng() % 8, doff = rng() % 8;
                // Exactly the samples addressed, so that a read past them shows under the address sanitizer.
                const Bytes src = Pool().Take(entry.src, soff + size_t(frames) * sch * sb, rng, rng() % 2);
                Bytes expect(doff + size_t(frames) * dch * db + 8, 0x5A);
                // A byte ramp starting at 0x5A replaces the plain fill, so a write to a wrong slot
                // changes some byte; the 8 extra bytes catch writes past the last frame.
                for (size_t i = 0; i < expect.size(); ++i) expect[i] = uint8_t(0x5A + i);
                const Bytes before = expect;
                // The plain kernel writes into `expect` in place; `before` keeps the starting
                // bytes for each build.
                entry.kernel(expect.data() + doff, dch, dc, src.data() + soff, sch, sc, frames);
                for (const KernelTable* t : SimdBuilds()) {
                    Bytes got = before;
                    FindKernel(*t, entry.dst, entry.src)(got.data() + doff, dch, dc, src.data() + soff, sch, sc,
                                                         frames);
                    // ASSERT stops the test at the first mismatching build, which the message
                    // names along with the pair, length and channel counts.
                    ASSERT_EQ(got, expect) << t->name << " " << entry.dst << "<-" << entry.src << " frames " << frames
                                           << " channels " << dch << "<-" << sch;
                }
            }
        }
    }
}

// The whole-block routines of every build give the plain kernels' bytes, channel by channel, and leave
// the host channels past the ones they are given as they were.
TEST(AudioKernels, BlockRoutinesGiveTheKernelsBytes)
{
    std::mt19937 rng(5);
    const struct {
        // Layouts where `channels` is below `hostChannels` check that the remaining host channels
        // are neither read wrongly nor written.
        int channels, hostChannels;
    } layouts[] = {{1, 1}, {2, 2}, {1, 2}, {3, 3}, {2, 3}};
    std::vector<const KernelTable*> builds = SimdBuilds();
    builds.push_back(&PlainKernels());
    for (int type : kTypes) {
        const int size = Size(type);
        // The plain kernels for each direction give the per-channel reference.
        const auto toFloat = FindKernel(PlainKernels(), 32, type), fromFloat = FindKernel(PlainKernels(), type, 32);
        for (int frames : FrameCounts()) {
            for (const auto& layout : layouts) {
                const size_t hostBytes = size_t(frames) * size_t(layout.hostChannels) * size_t(size);
                const size_t off = rng() % 8;
                const Bytes host = Pool().Take(type, off + hostBytes, rng); // exact: nothing past it is read
                // Host to float.
                std::vector<Bytes> expected(size_t(layout.channels), Bytes(size_t(frames) * 4 + 8, 0xA5));
                for (int c = 0; c < layout.channels; ++c)
                    toFloat(expected[size_t(c)].data(), 1, 0, host.data() + off, uint32_t(layout.hostChannels),
                            uint32_t(c), frames);
                for (const KernelTable* t : builds) {
                    std::vector<std::vector<float>> got(size_t(layout.channels),
                                                        std::vector<float>(size_t(frames) + 2));
                    std::vector<float*> pointers;
                    for (auto& g : got) {
                        std::memset(g.data(), 0xA5, g.size() * 4);
                        pointers.push_back(g.data());
                    }
                    // The block routine splits the interleaved host buffer into all channel
                    // pointers in one call.
                    FindBlock(*t, type)->toFloat(pointers.data(), layout.channels, host.data() + off,
                                                 layout.hostChannels, frames);
                    for (int c = 0; c < layout.channels; ++c)
                        ASSERT_EQ(0, std::memcmp(got[size_t(c)].data(), expected[size_t(c)].data(),
                                                 expected[size_t(c)].size()))
                            << t->name << " 32<-" << type << " frames " << frames << " channel " << c << " of "
                            << layout.hostChannels;
                }
                // Float to host, over a host buffer that already holds something.
                std::vector<Bytes> channels;
                // Each channel gets its own float source, tamed or not at random.
                std::vector<const float*> sources;
                for (int c = 0; c < layout.channels; ++c) {
                    channels.push_back(Pool().Take(32, size_t(frames) * 4, rng, rng() % 2));
                    sources.push_back(reinterpret_cast<const float*>(channels.back().data()));
                }
                Bytes want = host;
                // The reference writes each channel into its slot of the interleaved buffer; host
                // channels past `channels` keep their pool bytes.
                for (int c = 0; c < layout.channels; ++c)
                    fromFloat(want.data() + off, uint32_t(layout.hostChannels), uint32_t(c), sources[size_t(c)], 1, 0,
                              frames);
                for (const KernelTable* t : builds) {
                    Bytes got = host;
                    // Starting from the same host bytes, the block routine must match `want`
                    // exactly, untouched channels included.
                    FindBlock(*t, type)->fromFloat(got.data() + off, layout.hostChannels, sources.data(),
                                                   layout.channels, frames);
                    ASSERT_EQ(got, want) << t->name << " " << type << "<-32 frames " << frames << " channels "
                                         << layout.channels << " of " << layout.hostChannels;
                }
            }
        }
    }
}

TEST(AudioStereo, SplitJoinAndSilence)
{
    for (int type : {16, 17, 19, 32, 33, 48}) {
        const int size = Size(type);
        for (int frames : {0, 1, 7, 8, 9, 33, 4097}) {
            // Offsets 1 and 4 put the buffers at unaligned addresses; the 64 spare bytes keep them
            // in bounds.
            for (size_t offset : {0u, 4u, 1u}) {
                std::vector<uint8_t> src(size_t(frames) * 2 * size + 64), l(size_t(frames) * size + 64, 0xEE),
                    r(l.size(), 0xEE), joined(src.size(), 0xEE);
                // A byte ramp, so a swapped or shifted sample changes the compared bytes.
                for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 + 3);
                ASSERT_EQ(
                    ZuAudio_DeInterleaveStereo(l.data() + offset, r.data() + offset, src.data() + offset, type, frames),
                    S_OK);
                for (int f = 0; f < frames; ++f) {
                    // Left takes the even samples and right the odd ones.
                    ASSERT_EQ(0, std::memcmp(&l[offset + size_t(f) * size], &src[offset + size_t(2 * f) * size], size));
                    ASSERT_EQ(
                        0, std::memcmp(&r[offset + size_t(f) * size], &src[offset + size_t(2 * f + 1) * size], size));
                }
                EXPECT_EQ(l[offset + size_t(frames) * size], 0xEE); // nothing past the frames
                ASSERT_EQ(ZuAudio_InterleaveStereo(joined.data() + offset, l.data() + offset, r.data() + offset, type,
                                                   frames),
                          S_OK);
                // Joining the two halves again must reproduce the interleaved source.
                EXPECT_EQ(0, std::memcmp(joined.data() + offset, src.data() + offset, size_t(frames) * 2 * size));
            }
        }
    }
    uint8_t buf[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // Types 18 and 129 are not handled by the stereo helpers; they return E_NOTIMPL, and buf[0]
    // shows nothing was written.
    EXPECT_EQ(ZuAudio_DeInterleaveStereo(buf, buf, buf, 18, 1), E_NOTIMPL);
    EXPECT_EQ(ZuAudio_InterleaveStereo(buf, buf, buf, 129, 1), E_NOTIMPL);
    EXPECT_EQ(buf[0], 1);

    const struct {
        int type;
        uint8_t silence;
        int size;
    } mutes[] = {{16, 0x80, 1}, {49, 0, 1}, {17, 0, 2}, {64, 0, 2}, {18, 0, 3}, {65, 0, 3},
                 {19, 0, 4},    {48, 0, 4}, {66, 0, 4}, {32, 0, 4}, {33, 0, 8}};
    for (const auto& m : mutes) {
        std::vector<uint8_t> b(3 * 2 * size_t(m.size), 0x11);
        // Two channels, channel 1, three frames: only the odd samples become silence, and the even
        // ones keep 0x11.
        ASSERT_EQ(ZuAudio_MuteChannel(b.data(), m.type, 2, 1, 3), S_OK);
        for (int f = 0; f < 3; ++f)
            for (int i = 0; i < m.size; ++i) {
                EXPECT_EQ(b[size_t((2 * f) * m.size + i)], 0x11);
                EXPECT_EQ(b[size_t((2 * f + 1) * m.size + i)], m.silence) << m.type;
            }
    }
    for (int bad : {0, 128, 129, 7}) {
        // Unknown or unsupported types, 128 and 129 included, fail with E_FAIL and leave the
        // buffer unwritten.
        EXPECT_EQ(ZuAudio_MuteChannel(buf, bad, 1, 0, 1), E_FAIL);
        EXPECT_EQ(buf[0], 1);
    }
    // This 0 is why Size special-cases 128.
    EXPECT_EQ(ZuAudio_BytesFromSampleType(128), 0u);
    EXPECT_EQ(ZuAudio_BytesFromSampleType(18), 3u);
    EXPECT_EQ(ZuAudio_BytesFromSampleType(33), 8u);
}

// The fused 16-bit stereo routines must match two passes of the generic kernels, one per channel
// at stride 2.
TEST(AudioStereo, FusedSixteenBitPathsEqualTheKernels)
{
    std::mt19937 rng(11);
    const auto toFloat = ZuAudio_GetCopyChannelsFunction2(32, 17), toInt = ZuAudio_GetCopyChannelsFunction2(17, 32);
    for (int frames = 0; frames <= 40; ++frames) {
        std::vector<int16_t> host(size_t(2 * frames) + 1);
        for (auto& v : host) v = int16_t(rng());
        // One spare element, prefilled -7.0, so whole-vector equality also catches a write past
        // `frames`.
        std::vector<float> l(size_t(frames) + 1, -7.0f), r(l), kl(l), kr(l);
        zuvst::audio::SplitS16ToFloat(l.data(), r.data(), host.data(), frames);
        toFloat(kl.data(), 1, 0, host.data(), 2, 0, frames);
        toFloat(kr.data(), 1, 0, host.data(), 2, 1, frames);
        ASSERT_EQ(l, kl) << frames;
        ASSERT_EQ(r, kr) << frames;
        const float specials[] = {NAN,          INFINITY,     -INFINITY,     1.0f, -1.0f,
                                  1.5f / 32768, 2.5f / 32768, -0.5f / 32768, 3.0f};
        for (int f = 0; f < frames; ++f) {
            // Two draws in three are ordinary values in about ±1.18; the rest are NaN, infinities,
            // ties or out-of-range values.
            l[size_t(f)] = rng() % 3 ? float(int(rng() % 4000) - 2000) / 1700.0f : specials[rng() % 9];
            r[size_t(f)] = rng() % 3 ? float(int(rng() % 4000) - 2000) / 1700.0f : specials[rng() % 9];
        }
        // The 0x5A5A fill and the spare element make stray writes show in the comparison.
        std::vector<int16_t> fused(host.size(), 0x5A5A), kernel(host.size(), 0x5A5A);
        zuvst::audio::JoinFloatToS16(fused.data(), l.data(), r.data(), frames);
        toInt(kernel.data(), 2, 0, l.data(), 1, 0, frames);
        // Right goes into the odd samples, after left has filled the even ones.
        toInt(kernel.data(), 2, 1, r.data(), 1, 0, frames);
        ASSERT_EQ(fused, kernel) << frames;
    }
}
