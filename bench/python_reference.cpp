// The C++ side of bench/python_bench.py: the same audio through the same plug-in with the C++ API alone, in a
// server of its own (as zuvst.load does), so that the Python package's overhead is measured against it. Each
// run makes the calls plugin(audio, sr) makes, and a new output as it returns a new array:
//   fresh   a fresh effect (reset=True): created, set up, started, its delay and tail asked, the blocks,
//           stopped, released;
//   stream  the effect started once before the runs (reset=False): the blocks alone.
// usage: python_reference PLUGIN SECONDS BLOCK RUNS fresh|stream   -> one line per run: milliseconds
#include <zuvst/launcher.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 6 || (std::strcmp(argv[5], "fresh") != 0 && std::strcmp(argv[5], "stream") != 0)) {
        std::fprintf(stderr, "usage: python_reference PLUGIN SECONDS BLOCK RUNS fresh|stream\n");
        return 2;
    }
    const bool fresh = std::strcmp(argv[5], "fresh") == 0;
    const std::string file = argv[1];
    const std::u16string path(file.begin(), file.end());
    const int rate = 48000, channels = 2;
    const int64_t frames = int64_t(std::atof(argv[2]) * rate);
    const int block = std::atoi(argv[3]), runs = std::atoi(argv[4]);
    std::vector<float> in(size_t(frames) * channels);
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) in[size_t(f * channels + c)] = 0.3f * std::sin(0.01f * float(f) + float(c));

    IZuVstEffectFactory* factory = nullptr;
    uint32_t pid = 0;
    HRESULT hr = StartPrivateServer(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory), u"zuvst bench",
                                    u"python_reference", &pid);
    if (hr < 0) return std::fprintf(stderr, "no server: 0x%08X\n", unsigned(hr)), 1;
    IZuVstEffect* effect = nullptr;
    const auto create = [&] {
        return factory->CreateEffect(path.c_str(), 0, IID_IZuVstEffect, reinterpret_cast<void**>(&effect));
    };
    const auto setUp = [&] {
        effect->SetSampleRate(rate);
        effect->SetBlockSize(block);
        effect->SetSampleType(ZUSAMPLETYPE_FLOAT32);
        return effect->Start(FALSE);
    };
    if (!fresh && ((hr = create()) < 0 || (hr = setUp()) < 0))
        return std::fprintf(stderr, "no effect: 0x%08X\n", unsigned(hr)), 1;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        if (fresh) {
            if ((hr = create()) < 0 || (hr = setUp()) < 0)
                return std::fprintf(stderr, "no effect: 0x%08X\n", unsigned(hr)), 1;
            int32_t delay = 0, tail = 0;
            effect->GetInitialDelay(&delay);
            effect->GetTailSize(&tail);
        }
        std::unique_ptr<float[]> out(new float[in.size()]); // as numpy's empty: not touched before the blocks
        for (int64_t done = 0; done < frames && hr >= 0; done += block) {
            const int n = int(std::min<int64_t>(block, frames - done));
            hr = effect->Process(&in[size_t(done * channels)], channels, &out[size_t(done * channels)], channels, n, 4);
        }
        if (fresh) {
            effect->Stop(FALSE);
            effect->Release();
            effect = nullptr;
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (hr < 0) return std::fprintf(stderr, "Process failed: 0x%08X\n", unsigned(hr)), 1;
        std::printf("%.3f\n", ms);
        std::fflush(stdout);
    }
    if (effect) {
        effect->Stop(FALSE);
        effect->Release();
    }
    ReleasePrivateServer(pid, factory);
    return 0;
}
