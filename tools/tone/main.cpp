// zuvst-tone: writes a short test signal (a sine sweep with a click at its start) to an audio file, so that
// the project's demonstration needs no file from elsewhere.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv)
{
    const char* usage = "usage: zuvst-tone OUT.wav [SECONDS] [CHANNELS]\n"
                        "writes a sine sweep (110 Hz to 4.4 kHz, a click at its start), 16-bit, 48000 Hz;\n"
                        "SECONDS from 0 to 600 (default 2), CHANNELS from 1 to 8 (default 2)\n";
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    // An option is never taken for a file name: "--" ends them, for a file whose name starts with "-".
    int first = 1;
    if (argc >= 2 && std::strcmp(argv[1], "--") == 0)
        first = 2;
    else if (argc >= 2 && argv[1][0] == '-' && argv[1][1]) {
        std::fprintf(stderr, "zuvst-tone: unknown option %s\n%s", argv[1], usage);
        return 2;
    }
    argv += first - 1;
    argc -= first - 1;
    if (argc < 2 || argc > 4) {
        std::fputs(usage, stderr);
        return 2;
    }
    char* end = nullptr;
    const double seconds = argc > 2 ? std::strtod(argv[2], &end) : 2.0;
    const bool secondsWhole = argc <= 2 || (*argv[2] && !*end);
    const long channels = argc > 3 ? std::strtol(argv[3], &end, 10) : 2;
    const bool channelsWhole = argc <= 3 || (*argv[3] && !*end);
    if (!secondsWhole || !channelsWhole || !(seconds > 0 && seconds <= 600) || channels < 1 || channels > 8) {
        std::fprintf(stderr, "zuvst-tone: SECONDS from 0 to 600, CHANNELS from 1 to 8\n");
        return 2;
    }
    SF_INFO info {};
    info.samplerate = 48000;
    info.channels = int(channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(argv[1], SFM_WRITE, &info);
    if (!file) {
        std::fprintf(stderr, "zuvst-tone: writing %s failed: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    const long frames = long(seconds * info.samplerate);
    std::vector<double> block(static_cast<size_t>(channels), 0.0);
    double phase = 0;
    for (long i = 0; i < frames; ++i) {
        const double t = double(i) / frames;
        phase += 2 * M_PI * (110.0 * std::pow(40.0, t)) / info.samplerate; // 110 Hz up to 4.4 kHz
        for (int c = 0; c < channels; ++c) block[size_t(c)] = (i < 48 ? 0.9 : 0.4) * std::sin(phase + c * 0.5);
        sf_writef_double(file, block.data(), 1);
    }
    sf_close(file);
    std::printf("%s: %.2f s of a sine sweep, %ld channel(s), 48000 Hz, 16-bit\n", argv[1], seconds, channels);
    return 0;
}
