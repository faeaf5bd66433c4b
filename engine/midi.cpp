// Standard MIDI files through libsmf, and the events of a render handed to the plug-in block by block.
#include "midi.h"

#include <glib.h>
#include <smf.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace zuvst::engine {

namespace {

// libsmf tells what is wrong with a file only through GLib's log, in the domain "libsmf". Its messages
// are taken on the thread that is reading a file (the first one, in words, refuses the file) and never
// printed; on any other thread they go to GLib's default handler as before.
thread_local std::string* tl_smfComplaint = nullptr;

void OnSmfLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer)
{
    if (!tl_smfComplaint) {
        g_log_default_handler(domain, level, message, nullptr);
        return;
    }
    if (!(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))) return;
    if (!tl_smfComplaint->empty() || !message) return;
    std::string text = message;
    for (const char* prefix : {"SMF error: ", "SMF warning: "})
        if (text.rfind(prefix, 0) == 0) text = text.substr(std::strlen(prefix));
    while (!text.empty() && (text.back() == '.' || text.back() == '\n')) text.pop_back();
    *tl_smfComplaint = text.empty() ? "damaged" : text;
}

// The number of bytes a message with this status byte has (0: not a status byte a message may start with).
size_t MessageLength(uint8_t status)
{
    if (status < 0x80) return 0;
    if (status < 0xF0) return (status & 0xE0) == 0xC0 ? 2 : 3; // program change and channel pressure: 2
    switch (status) {
    case 0xF1:
    case 0xF3: return 2;
    case 0xF2: return 3;
    case 0xF0:
    case 0xF7: return 0; // SysEx, checked apart
    default: return 1;   // tune request and the real-time messages
    }
}

} // namespace

bool IsMidiFileName(const std::string& path)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext == "mid" || ext == "midi" || ext == "smf" || ext == "kar";
}

bool ReadMidiFile(const std::string& path, std::vector<MidiMessage>* messages, double* seconds, std::string* error)
{
    static std::once_flag once;
    std::call_once(once, [] {
        g_log_set_handler("libsmf", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          OnSmfLog, nullptr);
    });
    messages->clear();
    *seconds = 0;
    // The file is read here, not by libsmf: its parser reads a few bytes past the end of a file that is cut
    // short, so the bytes it gets are followed by zeroed room of ours, and a file too large is refused first.
    constexpr size_t kMaxMidiBytes = 64u << 20, kRoomAfter = 4096;
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t chunk[65536];
        for (size_t got; (got = std::fread(chunk, 1, sizeof(chunk), f)) > 0 && bytes.size() <= kMaxMidiBytes;)
            bytes.insert(bytes.end(), chunk, chunk + got);
        const bool failed = std::ferror(f) != 0;
        std::fclose(f);
        if (failed) {
            *error = std::strerror(errno);
            return false;
        }
    } else {
        *error = std::strerror(errno);
        return false;
    }
    if (bytes.size() > kMaxMidiBytes) {
        *error = "larger than 64 MiB, more than any MIDI file holds";
        return false;
    }
    const size_t length = bytes.size();
    bytes.resize(length + kRoomAfter, 0);
    std::string complaint;
    tl_smfComplaint = &complaint;
    smf_t* smf = length ? smf_load_from_memory(bytes.data(), int(length)) : nullptr;
    struct Done {
        smf_t* smf;
        ~Done()
        {
            tl_smfComplaint = nullptr;
            if (smf) smf_delete(smf);
        }
    } done {smf};
    if (!smf || !complaint.empty()) {
        *error = "not a standard MIDI file that can be read whole (" + (complaint.empty() ? "damaged" : complaint) +
                 ")";
        return false;
    }
    for (smf_event_t* e; (e = smf_get_next_event(smf)) != nullptr;) {
        if (smf_event_is_metadata(e) || e->midi_buffer_length <= 0) continue;
        MidiMessage m;
        m.seconds = e->time_seconds;
        m.bytes.assign(e->midi_buffer, e->midi_buffer + e->midi_buffer_length);
        messages->push_back(std::move(m));
    }
    *seconds = std::max(0.0, smf_get_length_seconds(smf));
    if (!complaint.empty()) {
        *error = "not a standard MIDI file that can be read whole (" + complaint + ")";
        return false;
    }
    return true;
}

bool EventQueue::Set(const std::vector<MidiMessage>& messages, double rate, std::string* error)
{
    m_events.clear();
    m_sysex.clear();
    m_next = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        const MidiMessage& m = messages[i];
        const std::string which = "MIDI message " + std::to_string(i + 1);
        if (!std::isfinite(m.seconds) || m.seconds < 0 || m.seconds > 1e6) {
            *error = which + ": its time must be from 0 to 1e6 seconds";
            return false;
        }
        if (m.bytes.empty()) {
            *error = which + " is empty";
            return false;
        }
        Timed t {};
        t.frame = int64_t(std::llround(m.seconds * rate));
        const uint8_t status = m.bytes[0];
        if (status == 0xF0 || status == 0xF7) {
            // A SysEx message (or a continuation of one) whole: F0 (or F7) ... F7.
            if (m.bytes.size() < 2 || m.bytes.back() != 0xF7 || m.bytes.size() > size_t(ZUVST_MAX_SYSEX_BYTES)) {
                *error = which + ": a SysEx message runs from F0 to F7 with at most " +
                         std::to_string(ZUVST_MAX_SYSEX_BYTES) + " bytes";
                return false;
            }
            t.event.type = ZUVSTEVENT_SYSEX;
            t.event.size = uint32_t(m.bytes.size());
            t.event.dataOffset = uint32_t(m_sysex.size());
            m_sysex.insert(m_sysex.end(), m.bytes.begin(), m.bytes.end());
        } else {
            const size_t length = MessageLength(status);
            bool data = length == m.bytes.size();
            for (size_t b = 1; b < m.bytes.size() && data; ++b) data = m.bytes[b] < 0x80;
            if (!length || !data) {
                *error = which + ": " +
                         (!length ? "it does not start with a status byte"
                                  : "a message with status byte " + std::to_string(status) + " has " +
                                        std::to_string(length) + " byte(s), its data bytes below 128");
                return false;
            }
            t.event.type = ZUVSTEVENT_MIDI;
            t.event.size = uint32_t(length);
            std::memcpy(t.event.midi, m.bytes.data(), length);
        }
        m_events.push_back(t);
    }
    std::stable_sort(m_events.begin(), m_events.end(),
                     [](const Timed& a, const Timed& b) { return a.frame < b.frame; });
    return true;
}

bool EventQueue::Block(int64_t start, int32_t frames, ZUVSTEVENTLIST* list, std::string* error)
{
    m_block.clear();
    m_blockSysex.clear();
    while (m_next < m_events.size() && m_events[m_next].frame < start) ++m_next;
    for (; m_next < m_events.size() && m_events[m_next].frame < start + frames; ++m_next) {
        ZUVSTEVENT e = m_events[m_next].event;
        e.frameOffset = int32_t(m_events[m_next].frame - start);
        if (e.type == ZUVSTEVENT_SYSEX) {
            const uint8_t* bytes = m_sysex.data() + e.dataOffset;
            e.dataOffset = uint32_t(m_blockSysex.size());
            m_blockSysex.insert(m_blockSysex.end(), bytes, bytes + e.size);
        }
        m_block.push_back(e);
        if (m_block.size() > size_t(ZUVST_MAX_BLOCK_EVENTS) || m_blockSysex.size() > size_t(ZUVST_MAX_SYSEX_BYTES)) {
            *error = "more than " + std::to_string(ZUVST_MAX_BLOCK_EVENTS) + " MIDI events or " +
                     std::to_string(ZUVST_MAX_SYSEX_BYTES) + " SysEx bytes fall in one block of " +
                     std::to_string(frames) + " frames";
            return false;
        }
    }
    list->events = m_block.data();
    list->count = int32_t(m_block.size());
    list->sysex = m_blockSysex.empty() ? nullptr : m_blockSysex.data();
    list->sysexBytes = uint32_t(m_blockSysex.size());
    return true;
}

} // namespace zuvst::engine
