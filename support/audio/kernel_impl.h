// The kernels, compiled once per instruction set: each build includes this file with ZU_KERNEL_NS and
// ZU_KERNEL_TABLE naming its namespace and table. All builds run the same arithmetic, so their results
// are bit-identical; only the compiler's choice of instructions differs.
#include <array>
#include <bit>

#include "support/audio/kernel_table.h"
#include "support/audio/sample_codecs.h"

#if ZU_KERNEL_SIMD == 2
#include <immintrin.h>
#elif ZU_KERNEL_SIMD
#include <emmintrin.h>
#endif

namespace zuvst::audio::ZU_KERNEL_NS {

namespace {

#if ZU_KERNEL_SIMD
// Float to the 16-bit and the 32-bit-word integer types, for a contiguous source into a destination of
// one or two channels. Single precision gives the same integers as the general double path: the scale
// is a power of two, the bounds are exact (for 32 bits, every float from 2^31 up becomes the largest
// value, as the clamp would make it), and the conversion rounds to nearest with ties to even like the
// 1.5 * 2^52 sum.
template <int D> void FloatToInt(uint8_t* d, uint32_t dstChannels, const uint8_t* s, int32_t frames)
{
    constexpr int kBits = Codec<D>::kBits;
    const __m128 scale = _mm_set1_ps(float(int64_t(1) << (kBits - 1)));
    const __m128 low = _mm_set1_ps(-float(int64_t(1) << (kBits - 1)));
    const __m128 high = _mm_set1_ps(kBits == 32 ? 0.0f : float((int64_t(1) << (kBits - 1)) - 1));
    const auto convert4 = [&](const uint8_t* p) {
        __m128 v = _mm_mul_ps(_mm_loadu_ps(reinterpret_cast<const float*>(p)), scale);
        v = _mm_and_ps(v, _mm_cmpord_ps(v, v)); // a NaN becomes 0
        v = _mm_max_ps(v, low);
        if constexpr (kBits == 32) {
            const __m128i over = _mm_castps_si128(_mm_cmpge_ps(v, _mm_set1_ps(2147483648.0f)));
            const __m128i r = _mm_cvtps_epi32(v);
            return _mm_or_si128(_mm_andnot_si128(over, r), _mm_and_si128(over, _mm_set1_epi32(INT32_MAX)));
        } else {
            return _mm_cvtps_epi32(_mm_min_ps(v, high));
        }
    };
    constexpr size_t kSize = Codec<D>::kBytes;
    int32_t f = 0;
    if (dstChannels == 1) {
        if constexpr (kSize == 2) {
            for (; f + 8 <= frames; f += 8) {
                const __m128i a = convert4(s + size_t(f) * 4), b = convert4(s + size_t(f) * 4 + 16);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + size_t(f) * 2), _mm_packs_epi32(a, b));
            }
        } else {
            for (; f + 4 <= frames; f += 4)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + size_t(f) * 4), convert4(s + size_t(f) * 4));
        }
    } else {
        // Two channels: merge the new samples into every other slot, keeping the other channel. A window
        // starts at this channel's sample and may end one sample into the next frame, so the last frame
        // always goes the scalar way and nothing past the buffer is touched.
        for (; f + 5 <= frames; f += 4) {
            const __m128i v = convert4(s + size_t(f) * 4);
            uint8_t* out = d + size_t(f) * 2 * kSize;
            if constexpr (kSize == 2) {
                const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out));
                const __m128i mine = _mm_and_si128(v, _mm_set1_epi32(0xFFFF));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                                 _mm_or_si128(_mm_and_si128(old, _mm_set1_epi32(int32_t(0xFFFF0000u))), mine));
            } else {
                const __m128i keep = _mm_set_epi32(-1, 0, -1, 0);
                auto* a = reinterpret_cast<__m128i*>(out);
                auto* b = reinterpret_cast<__m128i*>(out + 16);
                const __m128i oldA = _mm_loadu_si128(a), oldB = _mm_loadu_si128(b);
                const __m128i zero = _mm_setzero_si128();
                _mm_storeu_si128(a, _mm_or_si128(_mm_and_si128(oldA, keep), _mm_unpacklo_epi32(v, zero)));
                _mm_storeu_si128(b, _mm_or_si128(_mm_and_si128(oldB, keep), _mm_unpackhi_epi32(v, zero)));
            }
        }
    }
    for (; f < frames; ++f) Convert<D, 32>(d + size_t(f) * dstChannels * kSize, s + size_t(f) * 4);
}
#endif

#if ZU_KERNEL_SIMD == 2
// Sixteen samples at a time in two vectors, lane-split: `lo` holds samples 0-3 and 8-11, `hi` 4-7 and
// 12-15. Two float channels interleave into that order with one unpack each (lo = L0 R0 L1 R1 | L4 R4 L5
// R5) and a signed pack of two such vectors comes out in sample order, so a stereo block costs two
// shuffles each way. Every value is the reference's: integer samples are placed in the top of a 32-bit
// lane, where the conversion to single precision is exact (or, for full 32-bit words, rounds once as the
// reference's store to single does) and the scale is a power of two; towards integers single precision
// gives the same integers as the double path (see FloatToInt).
struct Lanes {
    __m256 lo, hi;
};

inline __m256 Load2x128(const uint8_t* a, const uint8_t* b)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(reinterpret_cast<const float*>(a))),
                                _mm_loadu_ps(reinterpret_cast<const float*>(b)), 1);
}
inline __m256i Load2x128i(const uint8_t* a, const uint8_t* b) { return _mm256_castps_si256(Load2x128(a, b)); }
inline void Store2x128(uint8_t* a, uint8_t* b, __m256 v)
{
    _mm_storeu_ps(reinterpret_cast<float*>(a), _mm256_castps256_ps128(v));
    _mm_storeu_ps(reinterpret_cast<float*>(b), _mm256_extractf128_ps(v, 1));
}
inline void Store2x128i(uint8_t* a, uint8_t* b, __m256i v) { Store2x128(a, b, _mm256_castsi256_ps(v)); }

inline __m256 TopToFloat(__m256i top, int topBit)
{
    return _mm256_mul_ps(_mm256_cvtepi32_ps(top), _mm256_set1_ps(float(1.0 / double(int64_t(1) << topBit))));
}

// x times 2^(bits-1), NaN to 0, clamped, rounded to even. Saturating: the caller packs with signed
// saturation, which does the low clamp (a value below the 32-bit range converts to INT32_MIN, which
// saturates the same way).
template <int Bits, bool Saturating = false> inline __m256i ToInt(__m256 x)
{
    __m256 v = _mm256_mul_ps(x, _mm256_set1_ps(float(int64_t(1) << (Bits - 1))));
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
    if constexpr (Bits == 32) {
        // From 2^31 up the conversion gives INT32_MIN; flipping every bit makes it INT32_MAX.
        const __m256 over = _mm256_cmp_ps(v, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ);
        return _mm256_xor_si256(_mm256_cvtps_epi32(v), _mm256_castps_si256(over));
    } else {
        v = _mm256_min_ps(v, _mm256_set1_ps(float((int64_t(1) << (Bits - 1)) - 1)));
        if constexpr (!Saturating) v = _mm256_max_ps(v, _mm256_set1_ps(-float(int64_t(1) << (Bits - 1))));
        return _mm256_cvtps_epi32(v);
    }
}

// The two ways towards integers. Careful applies every rule; Fast only scales and converts. It keeps the
// lowest result, as NaN and values beyond the 32-bit range convert to INT32_MIN; a type narrower than its
// word is not clamped but watched, keeping the largest magnitude before the conversion (as the bits of a
// positive float, so that a NaN is the largest of all). A chunk with a result of INT32_MIN, or a magnitude
// past the type's largest value, is converted again the careful way (a sample of exactly -2^31, or at the
// bottom of a narrower type, goes that way too, to the same result). Types that pack with saturation are
// clamped by the pack.
struct Careful {
    template <int Bits, bool Saturating = false> __m256i Int(__m256 x) { return ToInt<Bits, Saturating>(x); }
};
struct Fast {
    __m256i low = _mm256_set1_epi32(INT32_MAX), magnitude = _mm256_setzero_si256();
    int32_t limit = INT32_MAX;
    template <int Bits, bool Saturating = false> __m256i Int(__m256 x)
    {
        const __m256 v = _mm256_mul_ps(x, _mm256_set1_ps(float(int64_t(1) << (Bits - 1))));
        if constexpr (Bits < 32 && !Saturating) {
            magnitude = _mm256_max_epi32(magnitude,
                                         _mm256_and_si256(_mm256_castps_si256(v), _mm256_set1_epi32(INT32_MAX)));
            limit = std::bit_cast<int32_t>(float((1 << (Bits - 1)) - 1));
            return _mm256_cvtps_epi32(v);
        } else {
            const __m256i r = _mm256_cvtps_epi32(v);
            low = _mm256_min_epi32(low, r);
            return r;
        }
    }
    bool Missed() const
    {
        const __m256i out = _mm256_or_si256(_mm256_cmpeq_epi32(low, _mm256_set1_epi32(INT32_MIN)),
                                            _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(limit)));
        return _mm256_movemask_epi8(out) != 0;
    }
};

inline __m256i Swap16(__m256i v)
{
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5,
                                                   4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
}
// Byte shuffles of 32-bit words, the same in every 128-bit lane (the 512-bit ways use them too): the bytes
// reversed, and the low 16 or 24 bits moved to the top of the word.
constexpr std::array<int8_t, 16> kSwap32Lane {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};
constexpr std::array<int8_t, 16> kTop16Lane {-1, -1, 0, 1, -1, -1, 4, 5, -1, -1, 8, 9, -1, -1, 12, 13};
constexpr std::array<int8_t, 16> kTop24Lane {-1, 0, 1, 2, -1, 4, 5, 6, -1, 8, 9, 10, -1, 12, 13, 14};
inline __m128i Lane(const std::array<int8_t, 16>& lane)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(lane.data()));
}
inline __m256i Swap32(__m256i v) { return _mm256_shuffle_epi8(v, _mm256_broadcastsi128_si256(Lane(kSwap32Lane))); }

// One channel of 8 stereo frames held in sample order in two vectors (L0 R0 .. L3 R3, L4 R4 .. L7 R7).
template <int Channel> inline __m256 PickChannel(__m256 a, __m256 b)
{
    const __m256 v = _mm256_shuffle_ps(a, b, Channel ? _MM_SHUFFLE(3, 1, 3, 1) : _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), 0xD8)); // L0 L1 L4 L5 | L2 L3 L6 L7
}

// Load reads and Store writes the 16 samples at p in lane-split order, LoadSeq and StoreSeq in sample
// order (lo = samples 0-7, hi = 8-15). kSlack more samples past the 16 may be read, and written with
// garbage that the caller overwrites later in the same call.
template <int T> struct Vec;

template <> struct Vec<32> {
    static constexpr int kSlack = 0;
    static Lanes Load(const uint8_t* p) { return {Load2x128(p, p + 32), Load2x128(p + 16, p + 48)}; }
    static Lanes LoadSeq(const uint8_t* p)
    {
        return {_mm256_loadu_ps(reinterpret_cast<const float*>(p)),
                _mm256_loadu_ps(reinterpret_cast<const float*>(p + 32))};
    }
    template <class C> static void Store(uint8_t* p, Lanes v, C&)
    {
        Store2x128(p, p + 32, v.lo);
        Store2x128(p + 16, p + 48, v.hi);
    }
};

template <> struct Vec<33> {
    static constexpr int kSlack = 0;
    static __m256 Load8(const uint8_t* a, const uint8_t* b)
    {
        return _mm256_insertf128_ps(
            _mm256_castps128_ps256(_mm256_cvtpd_ps(_mm256_loadu_pd(reinterpret_cast<const double*>(a)))),
            _mm256_cvtpd_ps(_mm256_loadu_pd(reinterpret_cast<const double*>(b))), 1);
    }
    static void Store8(uint8_t* a, uint8_t* b, __m256 v)
    {
        _mm256_storeu_pd(reinterpret_cast<double*>(a), _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
        _mm256_storeu_pd(reinterpret_cast<double*>(b), _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
    }
    static Lanes Load(const uint8_t* p) { return {Load8(p, p + 64), Load8(p + 32, p + 96)}; }
    static Lanes LoadSeq(const uint8_t* p) { return {Load8(p, p + 32), Load8(p + 64, p + 96)}; }
    template <class C> static void Store(uint8_t* p, Lanes v, C&)
    {
        Store8(p, p + 64, v.lo);
        Store8(p + 32, p + 96, v.hi);
    }
    template <class C> static void StoreSeq(uint8_t* p, Lanes v, C&)
    {
        Store8(p, p + 32, v.lo);
        Store8(p + 64, p + 96, v.hi);
    }
};

// The 32-bit words: 19, its big-endian twin 66, and 48, 128 and 129.
template <int T> struct Word {
    static constexpr int kSlack = 0;
    static __m256 ToF(__m256i w)
    {
        if constexpr (T == 66) w = Swap32(w);
        if constexpr (T == 19 || T == 66) return TopToFloat(w, 31);
        if constexpr (T == 48) return TopToFloat(w, 23); // the whole word, rounded once
        // The moves to the top of the word are byte shuffles, which leave the arithmetic ports to the
        // conversion.
        if constexpr (T == 128 || T == 129)
            return TopToFloat(
                _mm256_shuffle_epi8(w, _mm256_broadcastsi128_si256(Lane(T == 128 ? kTop16Lane : kTop24Lane))), 31);
    }
    template <class C> static __m256i FromF(__m256 x, C& c)
    {
        if constexpr (T == 19) return c.template Int<32>(x);
        if constexpr (T == 66) return Swap32(c.template Int<32>(x));
        if constexpr (T == 48 || T == 129) return c.template Int<24>(x);
        if constexpr (T == 128) return c.template Int<16>(x);
    }
    static __m256i Ld(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void St(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static Lanes Load(const uint8_t* p) { return {ToF(Load2x128i(p, p + 32)), ToF(Load2x128i(p + 16, p + 48))}; }
    static Lanes LoadSeq(const uint8_t* p) { return {ToF(Ld(p)), ToF(Ld(p + 32))}; }
    // One channel's 8 samples of 8 stereo frames: the words are picked before they are converted.
    template <int Channel> static __m256 LoadChannel(const uint8_t* p)
    {
        return ToF(
            _mm256_castps_si256(PickChannel<Channel>(_mm256_castsi256_ps(Ld(p)), _mm256_castsi256_ps(Ld(p + 32)))));
    }
    template <class C> static void Store(uint8_t* p, Lanes v, C& c)
    {
        Store2x128i(p, p + 32, FromF(v.lo, c));
        Store2x128i(p + 16, p + 48, FromF(v.hi, c));
    }
    template <class C> static void StoreSeq(uint8_t* p, Lanes v, C& c)
    {
        St(p, FromF(v.lo, c));
        St(p + 32, FromF(v.hi, c));
    }
};
template <> struct Vec<19> : Word<19> {};
template <> struct Vec<66> : Word<66> {};
template <> struct Vec<48> : Word<48> {};
template <> struct Vec<128> : Word<128> {};
template <> struct Vec<129> : Word<129> {};

// 16-bit samples (17, and 64 big-endian) and 8-bit ones (16 offset, 49 signed).
template <int T> struct Narrow {
    static constexpr int kSlack = 0;
    static constexpr int kBits = Codec<T>::kBits;
    static __m128i Ld(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static __m128i Fix(__m128i x) // to little-endian signed samples
    {
        if constexpr (T == 64)
            return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
        if constexpr (T == 16) return _mm_xor_si128(x, _mm_set1_epi8(int8_t(0x80))); // b - 128 as a signed byte
        return x;
    }
    static Lanes Load(const uint8_t* p)
    {
        __m256i w;
        if constexpr (kBits == 16) {
            w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            if constexpr (T == 64) w = Swap16(w);
        } else {
            w = _mm256_cvtepi8_epi16(Fix(Ld(p)));
        }
        const __m256i zero = _mm256_setzero_si256();
        return {TopToFloat(_mm256_unpacklo_epi16(zero, w), 15 + kBits),
                TopToFloat(_mm256_unpackhi_epi16(zero, w), 15 + kBits)};
    }
    static Lanes LoadSeq(const uint8_t* p)
    {
        if constexpr (T == 64) {
            // Both lanes hold the same 8 samples; one byte shuffle puts each, swapped, in the top of its dword.
            const __m256i top = _mm256_setr_epi8(-1, -1, 1, 0, -1, -1, 3, 2, -1, -1, 5, 4, -1, -1, 7, 6, -1, -1, 9, 8,
                                                 -1, -1, 11, 10, -1, -1, 13, 12, -1, -1, 15, 14);
            const auto half = [&](const uint8_t* q) {
                return TopToFloat(
                    _mm256_shuffle_epi8(
                        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))), top),
                    31);
            };
            return {half(p), half(p + 16)};
        } else if constexpr (kBits == 16) {
            return {TopToFloat(_mm256_cvtepi16_epi32(Fix(Ld(p))), 15),
                    TopToFloat(_mm256_cvtepi16_epi32(Fix(Ld(p + 16))), 15)};
        } else {
            const __m128i b = Fix(Ld(p));
            return {TopToFloat(_mm256_cvtepi8_epi32(b), 7), TopToFloat(_mm256_cvtepi8_epi32(_mm_srli_si128(b, 8)), 7)};
        }
    }
    static void Put(uint8_t* p, __m256i w) // 16 samples of 16 bits, in order
    {
        if constexpr (kBits == 16) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), T == 64 ? Swap16(w) : w);
        } else {
            __m128i b = _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packs_epi16(w, w), 0x08));
            if constexpr (T == 16) b = _mm_xor_si128(b, _mm_set1_epi8(int8_t(0x80)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b);
        }
    }
    template <class C> static void Store(uint8_t* p, Lanes v, C& c)
    {
        Put(p, _mm256_packs_epi32(c.template Int<kBits, true>(v.lo), c.template Int<kBits, true>(v.hi)));
    }
    template <class C> static void StoreSeq(uint8_t* p, Lanes v, C& c)
    {
        const __m256i w = _mm256_packs_epi32(c.template Int<kBits, true>(v.lo), c.template Int<kBits, true>(v.hi));
        Put(p, _mm256_permute4x64_epi64(w, 0xD8));
    }
};
template <> struct Vec<16> : Narrow<16> {};
template <> struct Vec<49> : Narrow<49> {};
template <> struct Vec<17> : Narrow<17> {};
template <> struct Vec<64> : Narrow<64> {};

#if ZU_KERNEL_VBMI && !defined(__clang__)
// GCC 12's 512-bit intrinsics pass an undefined vector as the merge source they never use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#if ZU_KERNEL_VBMI
// Byte permutations of packed 24-bit samples for AVX-512 VBMI, which moves bytes across a whole 512-bit
// vector in one instruction. Kind 0: 16 samples from 48 bytes, each into the top of a dword (the bottom
// byte is masked to 0). Kind 1: 16 dwords' samples packed into bytes 0-47. Kinds 2 and 3: the left and the
// right channel of 16 stereo frames from two sources (bytes 0-95), each into the top of a dword. Kinds 4
// and 5: bytes 0-63 and 64-95 of 16 stereo frames packed from the two channels' dwords (two sources).
template <int T> constexpr std::array<int8_t, 64> Packed24Bytes(int kind)
{
    std::array<int8_t, 64> idx {};
    const auto byte = [](int j) { return T == 18 ? j : 2 - j; }; // the j-th lowest byte's place in a sample
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 3; ++j) {
            if (kind == 0) idx[size_t(4 * i + 1 + j)] = int8_t(3 * i + byte(j));
            if (kind == 1) idx[size_t(3 * i + j)] = int8_t(4 * i + byte(j));
            if (kind == 2 || kind == 3) idx[size_t(4 * i + 1 + j)] = int8_t(3 * (2 * i + kind - 2) + byte(j));
        }
    if (kind >= 4)
        for (int k = 0; k < 64; ++k) {
            const int at = 64 * (kind - 4) + k, frame = at / 6 % 16, channel = at % 6 / 3;
            idx[size_t(k)] = int8_t(64 * channel + 4 * frame + byte(at % 3));
        }
    return idx;
}
template <int T, int Kind> inline __m512i Packed24Index()
{
    static constexpr std::array<int8_t, 64> kIdx = Packed24Bytes<T>(Kind);
    return _mm512_loadu_si512(kIdx.data());
}
constexpr __mmask64 kTopThreeBytes = 0xEEEEEEEEEEEEEEEEull;
#endif

// Packed 24-bit samples (18, and 65 big-endian): four samples (12 bytes) per 128-bit lane. Loads read
// up to 8 bytes, and stores write up to 8 bytes, past the 48.
template <int T> struct Packed24 {
    static constexpr int kSlack = 3;
    // Each sample's bytes into the top three bytes of its lane; the bottom byte 0.
    static __m256 Spread(__m256i x)
    {
        const __m256i spread = T == 18 ? _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0,
                                                          1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11)
                                       : _mm256_setr_epi8(-1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1, 2,
                                                          1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9);
        return TopToFloat(_mm256_shuffle_epi8(x, spread), 31);
    }
    static __m256 Load8(const uint8_t* a, const uint8_t* b) { return Spread(Load2x128i(a, b)); }
    // Eight consecutive samples from one load: bytes 12 to 27 moved into the high lane.
    static __m256 Load8(const uint8_t* p)
    {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        return Spread(_mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6)));
    }
    template <class C> static __m256i Pack(__m256 v, C& c)
    {
        const __m256i gather = T == 18 ? _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1,
                                                          2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1)
                                       : _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1,
                                                          0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
        return _mm256_shuffle_epi8(c.template Int<24>(v), gather);
    }
    static void St(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static Lanes Load(const uint8_t* p) { return {Load8(p, p + 24), Load8(p + 12, p + 36)}; }
    static Lanes LoadSeq(const uint8_t* p) { return {Load8(p), Load8(p + 24)}; }
    // In address order, so that each store's 4 spare bytes are overwritten by the next.
    template <class C> static void Store(uint8_t* p, Lanes v, C& c)
    {
        const __m256i lo = Pack(v.lo, c), hi = Pack(v.hi, c);
        St(p, _mm256_castsi256_si128(lo));
        St(p + 12, _mm256_castsi256_si128(hi));
        St(p + 24, _mm256_extracti128_si256(lo, 1));
        St(p + 36, _mm256_extracti128_si256(hi, 1));
    }
    // The 24 bytes of each vector made contiguous, then stored whole: the second store overwrites the
    // first's 8 spare bytes, and writes 8 past the 48.
    template <class C> static void StoreSeq(uint8_t* p, Lanes v, C& c)
    {
        const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permutevar8x32_epi32(Pack(v.lo, c), join));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 24), _mm256_permutevar8x32_epi32(Pack(v.hi, c), join));
    }
};
template <> struct Vec<18> : Packed24<18> {};
template <> struct Vec<65> : Packed24<65> {};

constexpr bool HasVec(int t) { return t != 32 && t != 0; }

// Runs step(at, policy) for at = f, f + n, ... while at + n <= end, in chunks: each the fast way first,
// again the careful way when the fast one missed. Returns where it stopped.
template <class F = Fast, class C = Careful, class Step>
inline int32_t Checked(int32_t f, int32_t end, int32_t n, Step step)
{
    constexpr int32_t kChunk = 256;
    while (f + n <= end) {
        const int32_t stop = end - f > kChunk ? f + kChunk : end;
        F fast;
        int32_t at = f;
        for (; at + 2 * n <= stop; at += 2 * n) {
            step(at, fast);
            step(at + n, fast);
        }
        if (at + n <= stop) step(at, fast), at += n;
        if (fast.Missed()) {
            C careful;
            for (int32_t again = f; again < at; again += n) step(again, careful);
        }
        f = at;
    }
    return f;
}

#if ZU_KERNEL_VBMI
// One contiguous channel of the 32-bit words and packed 24-bit samples, 16 samples at a time in 512-bit
// vectors: the same arithmetic as the 256-bit ways, half the instructions. Packed samples move between
// their 48 bytes and the tops of 16 dwords by one byte permute. A masked head brings the stores to a cache
// line (the loads when the stores are packed samples: a line split on every 64-byte access costs about a
// fifth), and the last samples take the same way with masked loads and stores.
inline __m512 TopToFloat512(__m512i top, int topBit)
{
    return _mm512_mul_ps(_mm512_cvtepi32_ps(top), _mm512_set1_ps(float(1.0 / double(int64_t(1) << topBit))));
}

template <int Bits> struct Careful512 {
    __m512i Int(__m512 x)
    {
        __m512 v = _mm512_mul_ps(x, _mm512_set1_ps(float(int64_t(1) << (Bits - 1))));
        v = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, v, _CMP_ORD_Q), v);
        if constexpr (Bits == 32) {
            // From 2^31 up the conversion gives INT32_MIN; those become INT32_MAX.
            const __mmask16 over = _mm512_cmp_ps_mask(v, _mm512_set1_ps(2147483648.0f), _CMP_GE_OQ);
            return _mm512_mask_mov_epi32(_mm512_cvtps_epi32(v), over, _mm512_set1_epi32(INT32_MAX));
        } else {
            v = _mm512_min_ps(v, _mm512_set1_ps(float((int64_t(1) << (Bits - 1)) - 1)));
            return _mm512_cvtps_epi32(_mm512_max_ps(v, _mm512_set1_ps(-float(int64_t(1) << (Bits - 1)))));
        }
    }
};
// Saturating: the caller packs with signed saturation, so only NaN and values past the 32-bit range (both
// INT32_MIN here) need the careful way, as for 32 bits.
template <int Bits, bool Saturating = false> struct Fast512 { // as Fast
    static constexpr bool kLowest = Bits == 32 || Saturating;
    __m512i watch = kLowest ? _mm512_set1_epi32(INT32_MAX) : _mm512_setzero_si512();
    __m512i Int(__m512 x)
    {
        const __m512 v = _mm512_mul_ps(x, _mm512_set1_ps(float(int64_t(1) << (Bits - 1))));
        const __m512i r = _mm512_cvtps_epi32(v);
        if constexpr (kLowest)
            watch = _mm512_min_epi32(watch, r);
        else
            watch = _mm512_max_epi32(watch, _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(INT32_MAX)));
        return r;
    }
    bool Missed() const
    {
        if constexpr (kLowest) {
            return _mm512_cmpeq_epi32_mask(watch, _mm512_set1_epi32(INT32_MIN)) != 0;
        } else {
            const int32_t limit = std::bit_cast<int32_t>(float((1 << (Bits - 1)) - 1));
            return _mm512_cmpgt_epi32_mask(watch, _mm512_set1_epi32(limit)) != 0;
        }
    }
};

constexpr bool HasMono512(int t) { return t == 18 || t == 65 || t == 19 || t == 48 || t == 66 || t >= 128; }

template <int T> struct Mono512 {
    static constexpr bool kPacked = T == 18 || T == 65;
    static constexpr int kBits = T == 19 || T == 66 ? 32 : T == 128 ? 16 : 24;
    // Samples a whole load or store may reach past its 16: a packed one moves 16 bytes more.
    static constexpr int32_t kSlack = kPacked ? 6 : 0;
    static __m512i EachLane(const std::array<int8_t, 16>& lane) { return _mm512_broadcast_i32x4(Lane(lane)); }
    static __m512 ToF(__m512i w)
    {
        if constexpr (kPacked) w = _mm512_maskz_permutexvar_epi8(kTopThreeBytes, Packed24Index<T, 0>(), w);
        if constexpr (T == 66) w = _mm512_shuffle_epi8(w, EachLane(kSwap32Lane));
        if constexpr (T == 128) w = _mm512_shuffle_epi8(w, EachLane(kTop16Lane));
        if constexpr (T == 129) w = _mm512_shuffle_epi8(w, EachLane(kTop24Lane));
        return TopToFloat512(w, T == 48 ? 23 : 31); // 48 is the whole word, rounded once
    }
    template <class C> static __m512i FromF(__m512 x, C& c)
    {
        const __m512i r = c.Int(x);
        if constexpr (kPacked) return _mm512_maskz_permutexvar_epi8(~__mmask64(0), Packed24Index<T, 1>(), r);
        if constexpr (T == 66) return _mm512_shuffle_epi8(r, EachLane(kSwap32Lane));
        return r;
    }
};

constexpr __mmask64 LowBytes(int32_t n) { return (__mmask64(1) << n) - 1; }   // n < 64
constexpr __mmask16 LowFloats(int32_t n) { return __mmask16((1u << n) - 1); } // n <= 16
// The samples before p reaches a cache line, for 4-byte samples (none when p is not a multiple of 4).
inline int32_t SamplesToLine(const void* p, int32_t frames)
{
    const auto at = reinterpret_cast<uintptr_t>(p);
    const int32_t n = at % 4 ? 0 : int32_t((0 - at) % 64 / 4);
    return n < frames ? n : frames;
}
inline int32_t Upto16(int32_t n) { return n < 16 ? n : 16; }

template <int T> void Mono512ToFloat(float* d, const uint8_t* s, int32_t frames)
{
    constexpr size_t kB = Codec<T>::kBytes;
    const auto masked = [&](int32_t f, int32_t n) {
        const __m512i x = _mm512_maskz_loadu_epi8(LowBytes(int32_t(kB) * n), s + size_t(f) * kB);
        _mm512_mask_storeu_ps(d + f, LowFloats(n), Mono512<T>::ToF(x));
    };
    int32_t f = SamplesToLine(d, frames);
    if (f > 0) masked(0, f);
    for (; f + 16 + Mono512<T>::kSlack <= frames; f += 16)
        _mm512_storeu_ps(d + f, Mono512<T>::ToF(_mm512_loadu_si512(s + size_t(f) * kB)));
    for (; f < frames; f += 16) masked(f, Upto16(frames - f));
}

template <int T> void Mono512FromFloat(uint8_t* d, const float* s, int32_t frames)
{
    constexpr size_t kB = Codec<T>::kBytes;
    constexpr int kBits = Mono512<T>::kBits;
    const auto masked = [&](int32_t f, int32_t n) {
        Careful512<kBits> careful;
        const __m512i w = Mono512<T>::FromF(_mm512_maskz_loadu_ps(LowFloats(n), s + f), careful);
        _mm512_mask_storeu_epi8(d + size_t(f) * kB, LowBytes(int32_t(kB) * n), w);
    };
    int32_t f = SamplesToLine(Mono512<T>::kPacked ? static_cast<const void*>(s) : d, frames);
    if (f > 0) masked(0, f);
    f = Checked<Fast512<kBits>, Careful512<kBits>>(f, frames - Mono512<T>::kSlack, 16, [&](int32_t at, auto& conv) {
        _mm512_storeu_si512(d + size_t(at) * kB, Mono512<T>::FromF(_mm512_loadu_ps(s + at), conv));
    });
    for (; f < frames; f += 16) masked(f, Upto16(frames - f));
}
#endif

// One contiguous channel: 16 samples per pass while the slack lies inside the block, then the
// reference's conversion for the rest.
template <int T> void MonoToFloat(uint8_t* d, const uint8_t* s, int32_t frames)
{
#if ZU_KERNEL_VBMI
    if constexpr (HasMono512(T)) {
        Mono512ToFloat<T>(reinterpret_cast<float*>(d), s, frames);
        return;
    }
#endif
    constexpr size_t kB = Codec<T>::kBytes;
    int32_t f = 0;
    for (; f + 16 + Vec<T>::kSlack <= frames; f += 16) {
        const Lanes v = Vec<T>::LoadSeq(s + size_t(f) * kB);
        auto* o = reinterpret_cast<float*>(d + size_t(f) * 4);
        _mm256_storeu_ps(o, v.lo);
        _mm256_storeu_ps(o + 8, v.hi);
    }
    for (; f < frames; ++f) Convert<32, T>(d + size_t(f) * 4, s + size_t(f) * kB);
}

template <int T> void MonoFromFloat(uint8_t* d, const uint8_t* s, int32_t frames)
{
#if ZU_KERNEL_VBMI
    if constexpr (HasMono512(T)) {
        Mono512FromFloat<T>(d, reinterpret_cast<const float*>(s), frames);
        return;
    }
#endif
    constexpr size_t kB = Codec<T>::kBytes;
    int32_t f;
    if constexpr (kB == 1) {
        // Bytes: 32 samples fill one 256-bit store.
        f = Checked(0, frames, 32, [&](int32_t at, auto& conv) {
            const auto* i = reinterpret_cast<const float*>(s + size_t(at) * 4);
            const __m256i ab = _mm256_packs_epi32(conv.template Int<8, true>(_mm256_loadu_ps(i)),
                                                  conv.template Int<8, true>(_mm256_loadu_ps(i + 8)));
            const __m256i cd = _mm256_packs_epi32(conv.template Int<8, true>(_mm256_loadu_ps(i + 16)),
                                                  conv.template Int<8, true>(_mm256_loadu_ps(i + 24)));
            // Dwords of the pack: a0-3 b0-3 c0-3 d0-3 | a4-7 b4-7 c4-7 d4-7.
            __m256i v = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(ab, cd),
                                                    _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
            if constexpr (T == 16) v = _mm256_xor_si256(v, _mm256_set1_epi8(int8_t(0x80)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + at), v);
        });
    } else {
        f = Checked(0, frames - Vec<T>::kSlack, 16, [&](int32_t at, auto& conv) {
            const auto* i = reinterpret_cast<const float*>(s + size_t(at) * 4);
            Vec<T>::StoreSeq(d + size_t(at) * kB, {_mm256_loadu_ps(i), _mm256_loadu_ps(i + 8)}, conv);
        });
    }
    for (; f < frames; ++f) Convert<T, 32>(d + size_t(f) * kB, s + size_t(f) * 4);
}

template <int T, int Channel> inline __m256 LoadChannel(const uint8_t* p)
{
    if constexpr (requires { Vec<T>::template LoadChannel<Channel>(p); }) {
        return Vec<T>::template LoadChannel<Channel>(p);
    } else {
        const Lanes v = Vec<T>::LoadSeq(p);
        return PickChannel<Channel>(v.lo, v.hi);
    }
}

// The types whose two channels go one after the other. Writing one channel at a time keeps one stream of
// stores, which is faster for these than both channels at once (over many placements of the buffers), as
// their samples are picked before they are converted; packed 24-bit samples cost too much to convert twice.
constexpr bool ChannelByChannel(int t) { return t == 19 || t == 32 || t == 48 || t == 66 || t >= 128; }

template <int T, int Channel> void OneChannelToFloat(float* d, const uint8_t* s, int32_t frames)
{
    constexpr size_t kB = Codec<T>::kBytes;
    int32_t f = 0;
    for (; f + 8 + (Vec<T>::kSlack + 1) / 2 <= frames; f += 8)
        _mm256_storeu_ps(d + f, LoadChannel<T, Channel>(s + size_t(f) * 2 * kB));
    for (; f < frames; ++f) Convert<32, T>(reinterpret_cast<uint8_t*>(d + f), s + (size_t(f) * 2 + Channel) * kB);
}

// Two channels, eight frames per pass.
template <int T> void StereoToFloat(float* l, float* r, const uint8_t* s, int32_t frames)
{
    constexpr size_t kB = Codec<T>::kBytes;
    if constexpr (ChannelByChannel(T)) {
        OneChannelToFloat<T, 0>(l, s, frames);
        OneChannelToFloat<T, 1>(r, s, frames);
        return;
    }
    int32_t f = 0;
#if ZU_KERNEL_VBMI
    if constexpr (T == 18 || T == 65) {
        // 16 frames from exactly their 96 bytes: each channel's samples by one permute of two sources, one
        // channel after the other (one stream of stores).
        const auto channel = [&](float* d, __m512i idx) {
            int32_t g = 0;
            for (; g + 16 <= frames; g += 16) {
                const uint8_t* p = s + size_t(g) * 6;
                const __m512i a = _mm512_loadu_si512(p);
                const __m512i b = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64)));
                _mm512_storeu_ps(d + g, TopToFloat512(_mm512_maskz_permutex2var_epi8(kTopThreeBytes, a, idx, b), 31));
            }
            return g;
        };
        channel(l, Packed24Index<T, 2>());
        f = channel(r, Packed24Index<T, 3>());
    }
#endif
    for (; f + 8 + (Vec<T>::kSlack + 1) / 2 <= frames; f += 8) {
        const Lanes v = Vec<T>::Load(s + size_t(f) * 2 * kB); // L0 R0 L1 R1 | L4 R4 L5 R5, L2 R2 L3 R3 | L6 ...
        _mm256_storeu_ps(l + f, _mm256_shuffle_ps(v.lo, v.hi, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm256_storeu_ps(r + f, _mm256_shuffle_ps(v.lo, v.hi, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    for (; f < frames; ++f) {
        Convert<32, T>(reinterpret_cast<uint8_t*>(l + f), s + size_t(f) * 2 * kB);
        Convert<32, T>(reinterpret_cast<uint8_t*>(r + f), s + (size_t(f) * 2 + 1) * kB);
    }
}

template <int T> void StereoFromFloat(uint8_t* d, const float* l, const float* r, int32_t frames)
{
    constexpr size_t kB = Codec<T>::kBytes;
    if constexpr (T == 32) {
        // Floats only interleave: four frames at a time in 128-bit halves, which over many placements of the
        // buffers beats the 256-bit unpack and its lane fix-up.
        auto* out = reinterpret_cast<float*>(d);
        int32_t f = 0;
        for (; f + 4 <= frames; f += 4) {
            const __m128 a = _mm_loadu_ps(l + f), b = _mm_loadu_ps(r + f);
            _mm_storeu_ps(out + 2 * f, _mm_unpacklo_ps(a, b));
            _mm_storeu_ps(out + 2 * f + 4, _mm_unpackhi_ps(a, b));
        }
        for (; f < frames; ++f) {
            std::memcpy(out + 2 * f, l + f, 4);
            std::memcpy(out + 2 * f + 1, r + f, 4);
        }
        return;
    }
    int32_t f = 0;
#if ZU_KERNEL_VBMI
    if constexpr (T == 17) {
        // 16 frames into 64 bytes: a saturating pack of the two channels (lane k holds left 4k..4k+3, then
        // right), then one word permute into frame order.
        static constexpr std::array<int16_t, 32> kFrameOrder = [] {
            std::array<int16_t, 32> idx {};
            for (int w = 0; w < 32; ++w) idx[size_t(w)] = int16_t(8 * (w / 2 / 4) + 4 * (w % 2) + w / 2 % 4);
            return idx;
        }();
        const __m512i order = _mm512_loadu_si512(kFrameOrder.data());
        f = Checked<Fast512<16, true>, Careful512<16>>(0, frames, 16, [&](int32_t at, auto& conv) {
            const __m512i w = _mm512_packs_epi32(conv.Int(_mm512_loadu_ps(l + at)), conv.Int(_mm512_loadu_ps(r + at)));
            _mm512_storeu_si512(d + size_t(at) * 4, _mm512_permutexvar_epi16(order, w));
        });
    }
    if constexpr (T == 18 || T == 65) {
        // 16 frames into exactly their 96 bytes: two permutes of the two channels' dwords.
        f = Checked<Fast512<24>, Careful512<24>>(0, frames, 16, [&](int32_t at, auto& conv) {
            const __m512i a = conv.Int(_mm512_loadu_ps(l + at)), b = conv.Int(_mm512_loadu_ps(r + at));
            uint8_t* o = d + size_t(at) * 6;
            _mm512_storeu_si512(o, _mm512_permutex2var_epi8(a, Packed24Index<T, 4>(), b));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 64),
                                _mm512_castsi512_si256(_mm512_permutex2var_epi8(a, Packed24Index<T, 5>(), b)));
        });
    }
#endif
    f = Checked(f, frames - (Vec<T>::kSlack + 1) / 2, 8, [&](int32_t at, auto& conv) {
        const __m256 a = _mm256_loadu_ps(l + at), b = _mm256_loadu_ps(r + at);
        Vec<T>::Store(d + size_t(at) * 2 * kB, {_mm256_unpacklo_ps(a, b), _mm256_unpackhi_ps(a, b)}, conv);
    });
    for (; f < frames; ++f) {
        Convert<T, 32>(d + size_t(f) * 2 * kB, reinterpret_cast<const uint8_t*>(l + f));
        Convert<T, 32>(d + (size_t(f) * 2 + 1) * kB, reinterpret_cast<const uint8_t*>(r + f));
    }
}
#endif

template <int D, int S, uint32_t DS, uint32_t SS>
void Loop(uint8_t* d, const uint8_t* s, size_t dstep, size_t sstep, int32_t frames)
{
    // Constant strides for the common layouts let the compiler vectorize the loop.
    const size_t ds = DS ? DS * Codec<D>::kBytes : dstep;
    const size_t ss = SS ? SS * Codec<S>::kBytes : sstep;
    for (int32_t f = 0; f < frames; ++f) Convert<D, S>(d + size_t(f) * ds, s + size_t(f) * ss);
}

template <int D, int S>
void Kernel(void* dst, uint32_t dstChannels, uint32_t dstChannel, const void* src, uint32_t srcChannels,
            uint32_t srcChannel, int32_t frames)
{
    if (frames <= 0) return;
    auto* d = static_cast<uint8_t*>(dst) + size_t(dstChannel) * Codec<D>::kBytes;
    const auto* s = static_cast<const uint8_t*>(src) + size_t(srcChannel) * Codec<S>::kBytes;
    if constexpr (D == S) {
        if (static_cast<const void*>(d) == static_cast<const void*>(s) && dstChannels > srcChannels) return;
    }
    const size_t dstep = size_t(dstChannels) * Codec<D>::kBytes, sstep = size_t(srcChannels) * Codec<S>::kBytes;
#if ZU_KERNEL_SIMD == 2
    if (dstChannels == 1 && srcChannels == 1) {
        if constexpr (D == 32 && HasVec(S)) {
            MonoToFloat<S>(d, s, frames);
            return;
        } else if constexpr (S == 32 && HasVec(D)) {
            MonoFromFloat<D>(d, s, frames);
            return;
        }
    }
#endif
#if ZU_KERNEL_SIMD
    if constexpr (S == 32 && (D == 17 || D == 19 || D == 48 || D == 128 || D == 129)) {
        if (srcChannels == 1 && (dstChannels == 1 || dstChannels == 2)) {
            // The two-channel merge writes the other channel's samples back unchanged: one thread per
            // destination buffer, as for every kernel.
            FloatToInt<D>(d, dstChannels, s, frames);
            return;
        }
    }
#endif
    if (dstChannels == 1 && srcChannels == 1)
        Loop<D, S, 1, 1>(d, s, dstep, sstep, frames);
    else if (dstChannels == 1 && srcChannels == 2)
        Loop<D, S, 1, 2>(d, s, dstep, sstep, frames);
    else if (dstChannels == 2 && srcChannels == 1)
        Loop<D, S, 2, 1>(d, s, dstep, sstep, frames);
    else
        Loop<D, S, 0, 0>(d, s, dstep, sstep, frames);
}

// Samples are moved as bytes, so that no buffer needs alignment.
template <typename T> void Split(void* left, void* right, const void* src, int32_t frames)
{
    auto* l = static_cast<uint8_t*>(left);
    auto* r = static_cast<uint8_t*>(right);
    const auto* s = static_cast<const uint8_t*>(src);
    for (int32_t f = 0; f < frames; ++f) {
        std::memcpy(l + size_t(f) * sizeof(T), s + size_t(2 * f) * sizeof(T), sizeof(T));
        std::memcpy(r + size_t(f) * sizeof(T), s + size_t(2 * f + 1) * sizeof(T), sizeof(T));
    }
}

template <typename T> void Join(void* dst, const void* left, const void* right, int32_t frames)
{
    auto* d = static_cast<uint8_t*>(dst);
    const auto* l = static_cast<const uint8_t*>(left);
    const auto* r = static_cast<const uint8_t*>(right);
    for (int32_t f = 0; f < frames; ++f) {
        std::memcpy(d + size_t(2 * f) * sizeof(T), l + size_t(f) * sizeof(T), sizeof(T));
        std::memcpy(d + size_t(2 * f + 1) * sizeof(T), r + size_t(f) * sizeof(T), sizeof(T));
    }
}

#define ZU_K(d, s)                                                                                                     \
    KernelEntry { d, s, &Kernel<d, s> }
#define ZU_ELEVEN(d)                                                                                                   \
    ZU_K(d, 16), ZU_K(d, 17), ZU_K(d, 18), ZU_K(d, 19), ZU_K(d, 32), ZU_K(d, 33), ZU_K(d, 48), ZU_K(d, 49),            \
        ZU_K(d, 64), ZU_K(d, 65), ZU_K(d, 66)

const KernelEntry kEntries[] = {
    ZU_ELEVEN(16), ZU_ELEVEN(49), ZU_ELEVEN(64), ZU_ELEVEN(65), ZU_ELEVEN(66), ZU_ELEVEN(17), ZU_K(17, 128),
    ZU_K(17, 129), ZU_ELEVEN(18), ZU_K(18, 128), ZU_K(18, 129), ZU_ELEVEN(32), ZU_K(32, 128), ZU_K(32, 129),
    ZU_ELEVEN(33), ZU_K(33, 128), ZU_K(33, 129), ZU_ELEVEN(19), ZU_K(19, 128), ZU_ELEVEN(48), ZU_K(48, 128),
    ZU_K(128, 17), ZU_K(128, 18), ZU_K(128, 32), ZU_K(129, 17), ZU_K(129, 18), ZU_K(129, 32),
};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == kKernelPairs, "the selector holds 137 pairs");

#undef ZU_ELEVEN
#undef ZU_K

// The whole-block routines: the fused pass for two channels, the kernels for every other layout.
template <int T>
void HostToFloat(float* const* dst, int32_t channels, const void* src, int32_t hostChannels, int32_t frames)
{
    if (frames <= 0) return;
#if ZU_KERNEL_SIMD == 2
    if (channels == 2 && hostChannels == 2) {
        StereoToFloat<T>(dst[0], dst[1], static_cast<const uint8_t*>(src), frames);
        return;
    }
#endif
    for (int32_t c = 0; c < channels; ++c)
        Kernel<32, T>(dst[c], 1, 0, src, uint32_t(hostChannels), uint32_t(c), frames);
}

template <int T>
void FloatToHost(void* dst, int32_t hostChannels, const float* const* src, int32_t channels, int32_t frames)
{
    if (frames <= 0) return;
#if ZU_KERNEL_SIMD == 2
    if (channels == 2 && hostChannels == 2) {
        StereoFromFloat<T>(static_cast<uint8_t*>(dst), src[0], src[1], frames);
        return;
    }
#endif
    for (int32_t c = 0; c < channels; ++c)
        Kernel<T, 32>(dst, uint32_t(hostChannels), uint32_t(c), src[c], 1, 0, frames);
}

#if ZU_KERNEL_SIMD == 2
// The stereo split and join of 4-byte samples are the float block routines: they only move bits.
void SplitWords(void* left, void* right, const void* src, int32_t frames)
{
    StereoToFloat<32>(static_cast<float*>(left), static_cast<float*>(right), static_cast<const uint8_t*>(src), frames);
}
void JoinWords(void* dst, const void* left, const void* right, int32_t frames)
{
    StereoFromFloat<32>(static_cast<uint8_t*>(dst), static_cast<const float*>(left), static_cast<const float*>(right),
                        frames);
}
#else
constexpr auto SplitWords = &Split<uint32_t>;
constexpr auto JoinWords = &Join<uint32_t>;
#endif

#define ZU_B(t)                                                                                                        \
    BlockEntry { t, &HostToFloat<t>, &FloatToHost<t> }
const BlockEntry kBlocks[] = {ZU_B(16), ZU_B(17), ZU_B(18), ZU_B(19), ZU_B(32),  ZU_B(33), ZU_B(48),
                              ZU_B(49), ZU_B(64), ZU_B(65), ZU_B(66), ZU_B(128), ZU_B(129)};
static_assert(sizeof(kBlocks) / sizeof(kBlocks[0]) == kHostTypes, "every host type has its block routines");
#undef ZU_B

} // namespace

const KernelTable& ZU_KERNEL_TABLE()
{
    static const KernelTable table = {
        ZU_KERNEL_NAME,
        kEntries,
        kKernelPairs,
        {nullptr, &Split<uint8_t>, &Split<uint16_t>, nullptr, SplitWords, nullptr, nullptr, nullptr, &Split<uint64_t>},
        {nullptr, &Join<uint8_t>, &Join<uint16_t>, nullptr, JoinWords, nullptr, nullptr, nullptr, &Join<uint64_t>},
        kBlocks,
        kHostTypes,
    };
    return table;
}

} // namespace zuvst::audio::ZU_KERNEL_NS
