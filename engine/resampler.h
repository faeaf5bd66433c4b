// Streaming sample-rate conversion through libsoxr at its high quality, interleaved doubles.
#ifndef ZUVST_ENGINE_RESAMPLER_H
#define ZUVST_ENGINE_RESAMPLER_H

#include <soxr.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zuvst::engine {

// Owns its converter, freed with the object; one thread at a time.
class Resampler {
public:
    Resampler() = default;
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    ~Resampler();
    bool Open(double inRate, double outRate, int32_t channels, std::string* error);
    bool IsOpen() const { return m_soxr != nullptr; }
    // Appends what the frames give to out (interleaved).
    void Push(const double* in, int64_t frames, std::vector<double>* out);
    // Appends the rest once the input has ended.
    void Flush(std::vector<double>* out);

private:
    soxr_t m_soxr = nullptr;
    int32_t m_channels = 0;
    double m_ratio = 1;
};

} // namespace zuvst::engine

#endif
