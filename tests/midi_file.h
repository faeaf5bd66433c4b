// Standard MIDI files and presets written byte by byte for the tests (no fixture files).
#ifndef ZUVST_TESTS_MIDI_FILE_H
#define ZUVST_TESTS_MIDI_FILE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zt {

struct TimedBytes {
    uint32_t ticks; // from the start
    std::vector<uint8_t> bytes;
};

// A set-tempo meta event: microseconds a quarter note.
inline std::vector<uint8_t> Tempo(uint32_t us)
{
    return {0xFF, 0x51, 3, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)};
}

inline void PutBE(std::string* s, uint32_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) s->push_back(char(v >> (8 * i)));
}

// A type-0 file of ppqn ticks a quarter note (120 bpm until a tempo event says otherwise), events in order.
inline std::string MidiFile(const std::vector<TimedBytes>& events, uint16_t ppqn = 96)
{
    std::string track;
    uint32_t now = 0;
    const auto delta = [&](uint32_t v) {
        char b[5];
        int n = 0;
        do {
            b[n++] = char(v & 0x7F);
        } while ((v >>= 7) != 0);
        while (n > 0) {
            --n;
            track.push_back(char(b[n] | (n ? 0x80 : 0))); // every group but the last carries the high bit
        }
    };
    for (const TimedBytes& e : events) {
        delta(e.ticks - now);
        now = e.ticks;
        track.append(e.bytes.begin(), e.bytes.end());
    }
    delta(0);
    track += std::string("\xFF\x2F\x00", 3);
    std::string file = "MThd";
    PutBE(&file, 6, 4);
    PutBE(&file, 0, 2);
    PutBE(&file, 1, 2);
    PutBE(&file, ppqn, 2);
    file += "MTrk";
    PutBE(&file, uint32_t(track.size()), 4);
    return file + track;
}

// A program preset (fxp of parameters) for the plug-in of unique ID id.
inline std::string Fxp(uint32_t id, const std::vector<float>& params)
{
    std::string s = "CcnK";
    PutBE(&s, uint32_t(48 + 4 * params.size()), 4);
    s += "FxCk";
    PutBE(&s, 1, 4);
    PutBE(&s, id, 4);
    PutBE(&s, 1, 4);
    PutBE(&s, uint32_t(params.size()), 4);
    s += std::string(28, '\0');
    for (float p : params) {
        uint32_t bits;
        std::memcpy(&bits, &p, 4);
        PutBE(&s, bits, 4);
    }
    return s;
}

} // namespace zt

#endif
