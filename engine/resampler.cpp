/*
 * Streams interleaved doubles through a soxr converter. Open must succeed before Push or Flush; it
 * records the channel count and the out/in ratio. Push feeds frames until soxr has taken them all,
 * and Flush drains what it still holds once input ends.
 */
#include "resampler.h"

#include <cmath>

namespace zuvst::engine {

Resampler::~Resampler()
{
    if (m_soxr) soxr_delete(m_soxr);
}

bool Resampler::Open(double inRate, double outRate, int32_t channels, std::string* error)
{
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t e = nullptr;
    m_soxr = soxr_create(inRate, outRate, unsigned(channels), &e, &io, &quality, nullptr);
    if (!m_soxr) {
        *error = std::string("the resampler refused the rates (") + (e ? e : "unknown") + ")";
        return false;
    }
    m_channels = channels;
    m_ratio = outRate / inRate;
    return true;
}

void Resampler::Push(const double* in, int64_t frames, std::vector<double>* out)
{
    while (frames > 0) {
        // Output room comes from the ratio plus 64 frames of slack: 1000 frames from 44100 to
        // 48000 Hz gives ceil(1088.4)+64 = 1153 frames.
        const size_t room = size_t(std::ceil(double(frames) * m_ratio)) + 64;
        const size_t base = out->size();
        out->resize(base + room * size_t(m_channels));
        size_t used = 0, made = 0;
        soxr_process(m_soxr, in, size_t(frames), &used, out->data() + base, room, &made);
        out->resize(base + made * size_t(m_channels));
        in += used * size_t(m_channels);
        frames -= int64_t(used);
        // A pass that neither takes nor makes frames would otherwise loop forever.
        if (used == 0 && made == 0) break;
    }
}

void Resampler::Flush(std::vector<double>* out)
{
    for (;;) {
        const size_t room = 4096;
        const size_t base = out->size();
        out->resize(base + room * size_t(m_channels));
        size_t made = 0;
        // Null input tells soxr the input has ended, so it empties its buffers until a pass makes
        // nothing.
        soxr_process(m_soxr, nullptr, 0, nullptr, out->data() + base, room, &made);
        out->resize(base + made * size_t(m_channels));
        if (made == 0) break;
    }
}

} // namespace zuvst::engine
