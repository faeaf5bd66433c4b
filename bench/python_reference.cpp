// The C++ side of bench/python_bench.py: the same audio through the same plug-in with the C++ API alone, in a
// server of its own (as zuvst.load does), so that the Python package's overhead is measured against it.
// usage: python_reference PLUGIN SECONDS BLOCK RUNS   -> one line per run: milliseconds
#include <zuvst/launcher.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: python_reference PLUGIN SECONDS BLOCK RUNS\n");
        return 2;
    }
    const std::string file = argv[1];
    const std::u16string path(file.begin(), file.end());
    const int rate = 48000, channels = 2;
    const int64_t frames = int64_t(std::atof(argv[2]) * rate);
    const int block = std::atoi(argv[3]), runs = std::atoi(argv[4]);
    std::vector<float> in(size_t(frames) * channels), out(in.size());
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) in[size_t(f * channels + c)] = 0.3f * std::sin(0.01f * float(f) + float(c));

    IZuVstEffectFactory* factory = nullptr;
    uint32_t pid = 0;
    HRESULT hr = StartPrivateServer(IID_IZuVstEffectFactory, reinterpret_cast<void**>(&factory), u"zuvst bench",
                                    u"python_reference", &pid);
    if (hr < 0) return std::fprintf(stderr, "no server: 0x%08X\n", unsigned(hr)), 1;
    IZuVstEffect* effect = nullptr;
    hr = factory->CreateEffect(path.c_str(), 0, IID_IZuVstEffect, reinterpret_cast<void**>(&effect));
    if (hr < 0) return std::fprintf(stderr, "no effect: 0x%08X\n", unsigned(hr)), 1;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        effect->SetSampleRate(rate);
        effect->SetBlockSize(block);
        effect->SetSampleType(ZUSAMPLETYPE_FLOAT32);
        effect->Start(FALSE);
        for (int64_t done = 0; done < frames && hr >= 0; done += block) {
            const int n = int(std::min<int64_t>(block, frames - done));
            hr = effect->Process(&in[size_t(done * channels)], channels, &out[size_t(done * channels)], channels, n, 4);
        }
        effect->Stop(FALSE);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (hr < 0) return std::fprintf(stderr, "Process failed: 0x%08X\n", unsigned(hr)), 1;
        std::printf("%.3f\n", ms);
        std::fflush(stdout);
    }
    effect->Release();
    ReleasePrivateServer(pid, factory);
    return 0;
}
