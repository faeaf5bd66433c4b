// The audio path's conversions beside libswresample converting the same data between the same layouts:
// one interleaved host buffer and planar float channels, 4096 frames, stereo and mono, both directions.
// "Block" is the effect's path (the whole-block routines; one channel is the contiguous kernel),
// "Kernels" the per-channel kernel calls of earlier versions, "Swr" libswresample. At the end a table
// gives each pair's samples per second and ours over libswresample's (for the types it lacks, over its
// 32-bit integer pair), from the median CPU time of the repetitions and from the best one (the machine
// may be shared; the best run is the one least disturbed). Run with --benchmark_repetitions=N
// (--benchmark_enable_random_interleaving=true spreads each contender's runs over the whole run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/audio/block.h"
#include "zuvst/support.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

constexpr int kFrames = 4096;
const int kTypes[] = {16, 17, 18, 19, 32, 33, 48, 49, 64, 65, 66, 128, 129};

int HostBytes(int type) { return type == 128 || type == 129 ? 4 : int(ZuAudio_BytesFromSampleType(type)); }

// The buffers of one case, with room to move: each call takes the next of 16 placements (the host
// buffer and the float channels each 0, 16, 32 or 48 bytes into a cache line), so that every contender
// meets the same mix of whole and split lines, as a host's buffers would, whatever addresses the
// allocator gave this case.
struct Buffers {
    static constexpr size_t kRoom = 64;
    std::vector<uint8_t> storage[3]; // the two channels, then the host buffer
    uint8_t* base[3] {};
    float* planes[2] {};
    uint8_t* interleaved = nullptr;
    size_t hostBytes;
    unsigned placement = 0;
    Buffers(int type, int channels) : hostBytes(size_t(kFrames) * size_t(channels) * size_t(HostBytes(type)))
    {
        for (int i = 0; i < 3; ++i) {
            storage[i].resize((i < 2 ? size_t(kFrames) * 4 : hostBytes) + 2 * kRoom);
            const auto at = reinterpret_cast<uintptr_t>(storage[i].data());
            base[i] = storage[i].data() + (kRoom - at % kRoom) % kRoom;
        }
        // Every window of the channels holds the test signal; the host buffer holds its conversion.
        for (int c = 0; c < 2; ++c) {
            auto* p = reinterpret_cast<float*>(base[c]);
            for (size_t i = 0; i < size_t(kFrames) + kRoom / 4; ++i) p[i] = float(int(i % 200) - 100) / 101.0f;
        }
        const float* src[2] = {reinterpret_cast<float*>(base[0]), reinterpret_cast<float*>(base[1])};
        zuvst::audio::FloatToHostBlock(type)(base[2], channels, src, channels, kFrames);
        std::memcpy(base[2] + hostBytes, base[2], kRoom); // past the block: bytes of the same type
        Next();
    }
    void Next()
    {
        const size_t host = 16 * (placement % 4), floats = 16 * (placement / 4 % 4);
        planes[0] = reinterpret_cast<float*>(base[0] + floats);
        planes[1] = reinterpret_cast<float*>(base[1] + floats);
        interleaved = base[2] + host;
        ++placement;
    }
};

// The interleaved host format libswresample has for a type; AV_SAMPLE_FMT_NONE when it has none.
AVSampleFormat SwrFormat(int type)
{
    switch (type) {
    case 16: return AV_SAMPLE_FMT_U8;
    case 17: return AV_SAMPLE_FMT_S16;
    case 19: return AV_SAMPLE_FMT_S32;
    case 32: return AV_SAMPLE_FMT_FLT;
    case 33: return AV_SAMPLE_FMT_DBL;
    default: return AV_SAMPLE_FMT_NONE;
    }
}

void Samples(benchmark::State& state, int channels)
{
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames * channels);
}

void BlockToHost(benchmark::State& state, int type, int channels)
{
    Buffers b(type, channels);
    const auto block = zuvst::audio::FloatToHostBlock(type);
    for (auto _ : state) {
        const float* src[2] = {b.planes[0], b.planes[1]};
        block(b.interleaved, channels, src, channels, kFrames);
        benchmark::DoNotOptimize(b.interleaved);
        b.Next();
        benchmark::ClobberMemory();
    }
    Samples(state, channels);
}

void BlockFromHost(benchmark::State& state, int type, int channels)
{
    Buffers b(type, channels);
    const auto block = zuvst::audio::HostToFloatBlock(type);
    for (auto _ : state) {
        float* dst[2] = {b.planes[0], b.planes[1]};
        block(dst, channels, b.interleaved, channels, kFrames);
        benchmark::DoNotOptimize(dst[0]);
        b.Next();
        benchmark::ClobberMemory();
    }
    Samples(state, channels);
}

void KernelsToHost(benchmark::State& state, int type, int channels)
{
    Buffers b(type, channels);
    const auto k = ZuAudio_GetCopyChannelsFunction2(type, 32);
    for (auto _ : state) {
        for (int c = 0; c < channels; ++c)
            k(b.interleaved, uint32_t(channels), uint32_t(c), b.planes[c], 1, 0, kFrames);
        benchmark::DoNotOptimize(b.interleaved);
        b.Next();
        benchmark::ClobberMemory();
    }
    Samples(state, channels);
}

void KernelsFromHost(benchmark::State& state, int type, int channels)
{
    Buffers b(type, channels);
    const auto k = ZuAudio_GetCopyChannelsFunction2(32, type);
    for (auto _ : state) {
        for (int c = 0; c < channels; ++c)
            k(b.planes[c], 1, 0, b.interleaved, uint32_t(channels), uint32_t(c), kFrames);
        benchmark::DoNotOptimize(b.planes[0]);
        b.Next();
        benchmark::ClobberMemory();
    }
    Samples(state, channels);
}

void Swr(benchmark::State& state, int type, int channels, bool toHost)
{
    Buffers b(type, channels);
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    const AVSampleFormat host = SwrFormat(type);
    SwrContext* swr = nullptr;
    if (toHost)
        swr_alloc_set_opts2(&swr, &layout, host, 48000, &layout, AV_SAMPLE_FMT_FLTP, 48000, 0, nullptr);
    else
        swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLTP, 48000, &layout, host, 48000, 0, nullptr);
    if (!swr || swr_init(swr) < 0) {
        state.SkipWithError("libswresample refused the formats");
        swr_free(&swr);
        return;
    }
    for (auto _ : state) {
        uint8_t* planar[2] = {reinterpret_cast<uint8_t*>(b.planes[0]), reinterpret_cast<uint8_t*>(b.planes[1])};
        uint8_t* packed[1] = {b.interleaved};
        if (toHost)
            swr_convert(swr, packed, kFrames, const_cast<const uint8_t**>(planar), kFrames);
        else
            swr_convert(swr, planar, kFrames, const_cast<const uint8_t**>(packed), kFrames);
        benchmark::DoNotOptimize(b.interleaved);
        b.Next();
        benchmark::ClobberMemory();
    }
    swr_free(&swr);
    Samples(state, channels);
}

void FloatSplit(benchmark::State& state)
{
    Buffers b(32, 2);
    for (auto _ : state) {
        ZuAudio_DeInterleaveStereo(b.planes[0], b.planes[1], b.interleaved, ZUSAMPLETYPE_FLOAT32, kFrames);
        benchmark::DoNotOptimize(b.planes[0]);
        b.Next();
        benchmark::ClobberMemory();
    }
    Samples(state, 2);
}

void FloatJoin(benchmark::State& state)
{
    Buffers b(32, 2);
    for (auto _ : state) {
        ZuAudio_InterleaveStereo(b.interleaved, b.planes[0], b.planes[1], ZUSAMPLETYPE_FLOAT32, kFrames);
        benchmark::DoNotOptimize(b.interleaved);
        b.Next();
        benchmark::ClobberMemory();
    }
    Samples(state, 2);
}

void Memcpy(benchmark::State& state)
{
    Buffers b(32, 2);
    std::vector<uint8_t> other(b.hostBytes);
    for (auto _ : state) {
        std::memcpy(other.data(), b.interleaved, other.size());
        benchmark::DoNotOptimize(other.data());
        benchmark::ClobberMemory();
    }
    Samples(state, 2);
}

std::string Name(const char* what, const char* direction, int type, int channels)
{
    return std::string(what) + "/" + direction + "/" + std::to_string(type) + "/" + (channels == 2 ? "stereo" : "mono");
}

// Keeps each run's CPU time per iteration beside the console output: the median and the best of the
// repetitions, or the one run.
class TableReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> median, best;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") median[name] = r.GetAdjustedCPUTime();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "best") best[name] = r.GetAdjustedCPUTime();
            if (r.run_type == Run::RT_Iteration && r.repetitions <= 1)
                median[name] = best[name] = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void PrintTable(const TableReporter& times)
{
    // Samples per ns.
    const auto rate = [&](const std::map<std::string, double>& ns, const std::string& name, int channels) {
        const auto it = ns.find(name);
        return it == ns.end() || it->second <= 0 ? 0.0 : double(kFrames) * channels / it->second;
    };
    std::printf("\nSamples per ns of CPU time, 4096 frames, median (best) of the repetitions. Ratio: ours over\n"
                "libswresample's on the same pair, or on its 32-bit pair (19) for the types it lacks (*).\n");
    std::printf("%-4s %-6s %-8s %15s %15s %15s %13s\n", "type", "layout", "dir", "block", "kernels", "swr", "ratio");
    for (int channels : {2, 1})
        for (const char* dir : {"ToHost", "FromHost"})
            for (int type : kTypes) {
                const bool own = SwrFormat(type) != AV_SAMPLE_FMT_NONE;
                double v[2][3];
                for (int m = 0; m < 2; ++m) {
                    const auto& ns = m ? times.best : times.median;
                    v[m][0] = rate(ns, Name("Block", dir, type, channels), channels);
                    v[m][1] = rate(ns, Name("Kernels", dir, type, channels), channels);
                    v[m][2] = rate(ns, Name("Swr", dir, own ? type : 19, channels), channels);
                }
                std::printf("%-4d %-6s %-8s", type, channels == 2 ? "stereo" : "mono", dir);
                for (int i = 0; i < 3; ++i) std::printf(" %6.2f (%6.2f)", v[0][i], v[1][i]);
                std::printf(" %5.2f (%5.2f)%s\n", v[0][2] > 0 ? v[0][0] / v[0][2] : 0.0,
                            v[1][2] > 0 ? v[1][0] / v[1][2] : 0.0, own ? "" : " *");
            }
}

} // namespace

double Best(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

template <typename... A> void Register(const std::string& name, A&&... a)
{
    benchmark::RegisterBenchmark(name.c_str(), std::forward<A>(a)...)->ComputeStatistics("best", Best);
}

int main(int argc, char** argv)
{
    Register("FloatSplit", FloatSplit);
    Register("FloatJoin", FloatJoin);
    Register("Memcpy/stereo32", Memcpy);
    // Each pair's three contenders one after the other, so that they see the same load.
    for (int channels : {2, 1})
        for (int type : kTypes) {
            Register(Name("Block", "ToHost", type, channels), BlockToHost, type, channels);
            Register(Name("Kernels", "ToHost", type, channels), KernelsToHost, type, channels);
            if (SwrFormat(type) != AV_SAMPLE_FMT_NONE)
                Register(Name("Swr", "ToHost", type, channels), Swr, type, channels, true);
            Register(Name("Block", "FromHost", type, channels), BlockFromHost, type, channels);
            Register(Name("Kernels", "FromHost", type, channels), KernelsFromHost, type, channels);
            if (SwrFormat(type) != AV_SAMPLE_FMT_NONE)
                Register(Name("Swr", "FromHost", type, channels), Swr, type, channels, false);
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintTable(reporter);
    return 0;
}
