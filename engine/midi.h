// MIDI for the render loop: messages checked and turned into events at frames of the plug-in's rate, and
// each block's share of them in the form IZuVstEffect2::ProcessEvents takes.
#ifndef ZUVST_ENGINE_MIDI_H
#define ZUVST_ENGINE_MIDI_H

#include "zuvst/engine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zuvst::engine {

// The events of a render, in frame order, handed out block by block.
class EventQueue {
public:
    // The messages at frames of rate (rounded to the nearest frame); false with *error for a message no
    // plug-in could take (empty, a data byte first, a wrong length, a SysEx past the limit).
    bool Set(const std::vector<MidiMessage>& messages, double rate, std::string* error);
    bool Empty() const { return m_events.empty(); }
    size_t Size() const { return m_events.size(); }
    // The frame after the last event (0 without events).
    int64_t EndFrame() const { return m_events.empty() ? 0 : m_events.back().frame + 1; }
    // The events of the block [start, start + frames) in *list (valid until the next call); false with
    // *error when they pass the limits of one block. Events before start (none, in order) are skipped.
    bool Block(int64_t start, int32_t frames, ZUVSTEVENTLIST* list, std::string* error);
    // Events not handed out yet (those past the render's end).
    size_t Left() const { return m_events.size() - m_next; }

private:
    struct Timed {
        int64_t frame;
        ZUVSTEVENT event; // dataOffset: into m_sysex
    };
    std::vector<Timed> m_events;
    std::vector<uint8_t> m_sysex;
    size_t m_next = 0;
    std::vector<ZUVSTEVENT> m_block;
    std::vector<uint8_t> m_blockSysex;
};

} // namespace zuvst::engine

#endif
