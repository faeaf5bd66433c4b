// The slots of every marshalled interface, each listed once: transport, slot number, name, parameters,
// argument names, then one argument kind per parameter (kinds.h). Proxies and stubs are generated from these
// lists (proxies.cpp), and so are the fuzz targets; a kind that does not carry its parameter's type fails to
// compile (slot.h). The slot number is the method's place in the interface's table of virtual functions.
#ifndef ZUVST_ZUVSTPS_DESCRIPTIONS_H
#define ZUVST_ZUVSTPS_DESCRIPTIONS_H

#include "zuvstps/slot.h"

namespace zuvst::ps {
using namespace kinds;

// How a slot's calls travel; the first field of each entry names one, without its enum's prefix.
enum class Transport {
    // The message and its reply go over the calling thread's connection of the session; the peer's calls
    // made inside the call are served on it meanwhile.
    Socket,
    // The message and its reply go through the calling thread's audio lane (audio.cpp), the samples through
    // the lane's shared block beside them (and so do a block's events, both ways). For the effect's block
    // processing alone.
    Audio,
};

// Slot 0 of every interface; AddRef and Release stay local to each side.
using QueryInterfaceSlot = Slot<&IUnknown::QueryInterface, InIid, OutIface<0>>;

#define ZUPS_SLOTS_IUnknown(S)

#define ZUPS_SLOTS_IClassFactory(S)                                                                                    \
    S(Socket, 3, CreateInstance, (IUnknown * outer, REFIID riid, void** ppv), (outer, riid, ppv), InIface<IUnknown>,   \
      InIid, OutIface<1>)                                                                                              \
    S(Socket, 4, LockServer, (BOOL lock), (lock), In<BOOL>)

#define ZUPS_SLOTS_IZuVstEffectFactory(S)                                                                              \
    ZUPS_SLOTS_IClassFactory(S)                                                                                        \
        S(Socket, 5, ProbeEffect,                                                                                      \
          (const WCHAR* path, int32_t uniqueID, WCHAR* effectName, WCHAR* vendor, WCHAR* product,                      \
           ZUVSTEFFECTINFO* info, uint32_t timeLimit),                                                                 \
          (path, uniqueID, effectName, vendor, product, info, timeLimit), InText, In<int32_t>, OutFixedText<64>,       \
          OutFixedText<64>, OutFixedText<64>, InOut<ZUVSTEFFECTINFO>, In<uint32_t>)                                    \
            S(Socket, 6, CreateEffect, (const WCHAR* path, int32_t uniqueID, REFIID riid, void** ppv),                 \
              (path, uniqueID, riid, ppv), InText, In<int32_t>, InIid, OutIface<2>)

#define ZUPS_SLOTS_IZuVstEffect(S)                                                                                     \
    S(Socket, 3, GetEffectName, (WCHAR * text, int32_t capacity), (text, capacity), OutText<1>, Capacity)              \
    S(Socket, 4, GetVendorString, (WCHAR * text, int32_t capacity), (text, capacity), OutText<1>, Capacity)            \
    S(Socket, 5, GetProductString, (WCHAR * text, int32_t capacity), (text, capacity), OutText<1>, Capacity)           \
    S(Socket, 6, GetInfo, (ZUVSTEFFECTINFO * info), (info), InOut<ZUVSTEFFECTINFO>)                                    \
    S(Socket, 7, ShellGetNextPlugin, (int32_t * uniqueID, WCHAR * name, int32_t capacity), (uniqueID, name, capacity), \
      InOut<int32_t>, OutText<2>, Capacity)                                                                            \
    S(Socket, 8, SetMaster, (IUnknown * master), (master), InIface<IUnknown>)                                          \
    S(Socket, 9, Idle, (), (), )                                                                                       \
    S(Socket, 10, Stop, (BOOL suspend), (suspend), In<BOOL>)                                                           \
    S(Socket, 11, Start, (BOOL forceResume), (forceResume), In<BOOL>)                                                  \
    S(Socket, 12, SetSampleRate, (double rate), (rate), In<double>)                                                    \
    S(Socket, 13, SetSampleType, (ZUSAMPLETYPE type), (type), In<ZUSAMPLETYPE>)                                        \
    S(Socket, 14, SetBlockSize, (int32_t size), (size), In<int32_t>)                                                   \
    S(Socket, 15, GetParameterProperties, (int32_t index, ZUVSTPARAMPROPS * props), (index, props), In<int32_t>,       \
      InOut<ZUVSTPARAMPROPS>)                                                                                          \
    S(Socket, 16, GetParameterName, (int32_t index, WCHAR * text, int32_t capacity), (index, text, capacity),          \
      In<int32_t>, OutText<2>, Capacity)                                                                               \
    S(Socket, 17, GetParameterDisplay, (int32_t index, WCHAR * text, int32_t capacity), (index, text, capacity),       \
      In<int32_t>, OutText<2>, Capacity)                                                                               \
    S(Socket, 18, GetParameterLabel, (int32_t index, WCHAR * text, int32_t capacity), (index, text, capacity),         \
      In<int32_t>, OutText<2>, Capacity)                                                                               \
    S(Socket, 19, GetParameter, (int32_t index, float* value), (index, value), In<int32_t>, InOut<float>)              \
    S(Socket, 20, SetParameter, (int32_t index, float value), (index, value), In<int32_t>, In<float>)                  \
    S(Socket, 21, GetInitialDelay, (int32_t * samples), (samples), InOut<int32_t>)                                     \
    S(Socket, 22, GetTailSize, (int32_t * samples), (samples), InOut<int32_t>)                                         \
    S(Audio, 23, Process,                                                                                              \
      (const void* input, int32_t inChannels, void* output, int32_t outChannels, int32_t frames,                       \
       int32_t bytesPerSample),                                                                                        \
      (input, inChannels, output, outChannels, frames, bytesPerSample), AudioIn<1, 4, 5>, In<int32_t>,                 \
      AudioOut<3, 4, 5>, In<int32_t>, In<int32_t>, In<int32_t>)                                                        \
    S(Socket, 24, Reserved,                                                                                            \
      (uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,         \
       uint32_t a9, uint32_t a10, uint32_t a11, uint32_t a12, uint32_t a13, uint32_t a14, uint32_t a15, uint32_t a16,  \
       uint32_t a17, uint32_t a18, uint32_t a19, uint32_t a20, uint32_t a21),                                          \
      (a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18, a19, a20, a21), In<uint32_t>,  \
      In<uint32_t>, In<uint32_t>, In<uint32_t>, In<uint32_t>, In<uint32_t>, In<uint32_t>, In<uint32_t>, In<uint32_t>,  \
      In<uint32_t>, In<uint32_t>, In<uint32_t>, In<uint32_t>, In<uint32_t>, In<uint32_t>, In<uint32_t>, In<uint32_t>,  \
      In<uint32_t>, In<uint32_t>, In<uint32_t>, In<uint32_t>)                                                          \
    S(Socket, 25, GetProgram, (int32_t * program), (program), InOut<int32_t>)                                          \
    S(Socket, 26, SetProgram, (int32_t program), (program), In<int32_t>)                                               \
    S(Socket, 27, GetProgramName, (int32_t index, WCHAR * text, int32_t capacity), (index, text, capacity),            \
      In<int32_t>, OutText<2>, Capacity)                                                                               \
    S(Socket, 28, SetProgramName, (const WCHAR* text), (text), InText)                                                 \
    S(Socket, 29, SaveProgram, (IStream * stream, uint32_t * written), (stream, written), LentIface<IStream>,          \
      InOut<uint32_t>)                                                                                                 \
    S(Socket, 30, LoadProgram, (IStream * stream), (stream), LentIface<IStream>)                                       \
    S(Socket, 31, SaveBank, (IStream * stream, uint32_t * written), (stream, written), LentIface<IStream>,             \
      InOut<uint32_t>)                                                                                                 \
    S(Socket, 32, LoadBank, (IStream * stream, int32_t program), (stream, program), LentIface<IStream>, In<int32_t>)   \
    S(Socket, 33, EditorOpen, (ZUWINDOW parent, ZURECT * rect), (parent, rect), In<ZUWINDOW>, InOut<ZURECT>)           \
    S(Socket, 34, EditorIdle, (), (), )                                                                                \
    S(Socket, 35, EditorClose, (), (), )

#define ZUPS_SLOTS_IZuVstEffect2(S)                                                                                    \
    ZUPS_SLOTS_IZuVstEffect(S) S(                                                                                      \
        Audio, 36, ProcessEvents,                                                                                      \
        (const void* input, int32_t inChannels, void* output, int32_t outChannels, int32_t frames,                     \
         int32_t bytesPerSample, const ZUVSTEVENTLIST* events, ZUVSTEVENTBUFFER* eventsOut),                           \
        (input, inChannels, output, outChannels, frames, bytesPerSample, events, eventsOut), AudioIn<1, 4, 5>,         \
        In<int32_t>, AudioOut<3, 4, 5>, In<int32_t>, In<int32_t>, In<int32_t>, EventsIn,                               \
        EventsOut) S(Audio, 37, ProcessPlanar,                                                                         \
                     (const void* const* inputs, int32_t inChannels, void* const* outputs, int32_t outChannels,        \
                      int32_t frames, ZUSAMPLETYPE type, const ZUVSTEVENTLIST* events, ZUVSTEVENTBUFFER* eventsOut),   \
                     (inputs, inChannels, outputs, outChannels, frames, type, events, eventsOut), PlanarIn<1, 4, 5>,   \
                     In<int32_t>, PlanarOut<3, 4, 5>, In<int32_t>, In<int32_t>, In<ZUSAMPLETYPE>, EventsIn, EventsOut) \
        S(Socket, 38, GetChunk, (BOOL bank, IStream * stream, uint32_t * size), (bank, stream, size), In<BOOL>,        \
          LentIface<IStream>, InOut<uint32_t>) S(Socket, 39, SetChunk, (BOOL bank, IStream * stream, uint32_t size),   \
                                                 (bank, stream, size), In<BOOL>, LentIface<IStream>, In<uint32_t>)     \
            S(Socket, 40, CanDo, (const WCHAR* what, int32_t* answer), (what, answer), InText,                         \
              InOut<int32_t>) S(Socket, 41, SetBypass, (BOOL bypass),                                                  \
                                (bypass), In<BOOL>) S(Socket, 42, GetSpeakerArrangement,                               \
                                                      (ZUVSTSPEAKERS * input, ZUVSTSPEAKERS * output),                 \
                                                      (input, output), InOut<ZUVSTSPEAKERS>, InOut<ZUVSTSPEAKERS>)     \
                S(Socket, 43, SetSpeakerArrangement, (const ZUVSTSPEAKERS* input, const ZUVSTSPEAKERS* output),        \
                  (input, output), InRecord<ZUVSTSPEAKERS>,                                                            \
                  InRecord<ZUVSTSPEAKERS>) S(Socket, 44, SetProcessPrecision, (ZUSAMPLETYPE type), (type),             \
                                             In<ZUSAMPLETYPE>)                                                         \
                    S(Socket, 45, SetActive, (BOOL active), (active),                                                  \
                      In<BOOL>) S(Socket, 46, SetProcessing, (BOOL processing), (processing), In<BOOL>)                \
                        S(Socket, 47, StringToParameter, (int32_t index, const WCHAR* text), (index, text),            \
                          In<int32_t>, InText) S(Socket, 48, CanBeAutomated, (int32_t index), (index), In<int32_t>)    \
                            S(Socket, 49, BeginSetProgram, (), (), ) S(Socket, 50, EndSetProgram, (), (), )            \
                                S(Socket, 51, GetCategory,                                                             \
                                  (int32_t * category, int32_t * vstVersion), (category, vstVersion), InOut<int32_t>,  \
                                  InOut<int32_t>) S(Socket, 52, GetMidiProgramName,                                    \
                                                    (int32_t channel, ZUVSTMIDIPROGRAM * program, int32_t * count),    \
                                                    (channel, program, count), In<int32_t>, InOut<ZUVSTMIDIPROGRAM>,   \
                                                    InOut<int32_t>)                                                    \
                                    S(Socket, 53, GetMidiKeyName,                                                      \
                                      (int32_t channel, int32_t program, int32_t key, WCHAR * text, int32_t capacity), \
                                      (channel, program, key, text, capacity), In<int32_t>, In<int32_t>,               \
                                      In<int32_t>, OutText<4>, Capacity)                                               \
                                        S(Socket, 54, VendorSpecific,                                                  \
                                          (int32_t index, int64_t value, float opt, const void* in, uint32_t inBytes,  \
                                           void* out, uint32_t outCapacity, uint32_t* outBytes, int64_t* result),      \
                                          (index, value, opt, in, inBytes, out, outCapacity, outBytes, result),        \
                                          In<int32_t>, In<int64_t>, In<float>, InBytes<4>, In<uint32_t>,               \
                                          OutBytes<6, 7>, In<uint32_t>, OutCount, InOut<int64_t>)

#define ZUPS_SLOTS_IZuVstEffect3(S)                                                                                    \
    ZUPS_SLOTS_IZuVstEffect2(S)                                                                                        \
        S(Socket, 55, GetCurrentMidiProgram, (int32_t channel, ZUVSTMIDIPROGRAM * program, int32_t * current),         \
          (channel, program, current), In<int32_t>, InOut<ZUVSTMIDIPROGRAM>, InOut<int32_t>)                           \
            S(Socket, 56, GetMidiProgramCategory, (int32_t channel, ZUVSTMIDICATEGORY * category, int32_t * count),    \
              (channel, category, count), In<int32_t>, InOut<ZUVSTMIDICATEGORY>, InOut<int32_t>)                       \
                S(Socket, 57, HasMidiProgramsChanged, (int32_t channel), (channel), In<int32_t>)

#define ZUPS_SLOTS_IZuVstMaster(S)                                                                                     \
    S(Socket, 3, Automate, (int32_t index, float value), (index, value), In<int32_t>, In<float>)                       \
    S(Socket, 4, Idle, (), (), )                                                                                       \
    S(Socket, 5, UpdateDisplay, (), (), )                                                                              \
    S(Socket, 6, GetTime, (ZUVSTTIMEINFO * time), (time), InOut<ZUVSTTIMEINFO>)                                        \
    S(Socket, 7, TempoAt, (int32_t samplePos, int32_t * tempo), (samplePos, tempo), In<int32_t>, InOut<int32_t>)       \
    S(Socket, 8, SizeWindow, (int32_t width, int32_t height), (width, height), In<int32_t>, In<int32_t>)               \
    S(Socket, 9, BeginEdit, (int32_t index), (index), In<int32_t>)                                                     \
    S(Socket, 10, EndEdit, (int32_t index), (index), In<int32_t>)

#define ZUPS_SLOTS_IZuVstMaster2(S)                                                                                    \
    ZUPS_SLOTS_IZuVstMaster(S) S(Socket, 11, IoChanged, (ZUVSTEFFECTINFO * info), (info), InOut<ZUVSTEFFECTINFO>)      \
        S(Socket, 12, SendEvents, (const ZUVSTEVENTLIST* events), (events),                                            \
          EventsIn) S(Socket, 13, GetSampleRate, (double* rate), (rate), InOut<double>)                                \
            S(Socket, 14, GetBlockSize, (int32_t * frames), (frames), InOut<int32_t>)                                  \
                S(Socket, 15, GetProcessLevel, (int32_t * level), (level), InOut<int32_t>)                             \
                    S(Socket, 16, CanDo, (const WCHAR* what, int32_t* answer), (what, answer), InText, InOut<int32_t>) \
                        S(Socket, 17, GetLanguage, (int32_t * language), (language), InOut<int32_t>)                   \
                            S(Socket, 18, GetDirectory, (WCHAR * text, int32_t capacity), (text, capacity),            \
                              OutText<1>, Capacity) S(Socket, 19, GetVendorString, (WCHAR * text, int32_t capacity),   \
                                                      (text, capacity), OutText<1>, Capacity)                          \
                                S(Socket, 20, GetProductString, (WCHAR * text, int32_t capacity), (text, capacity),    \
                                  OutText<1>, Capacity)                                                                \
                                    S(Socket, 21, GetVendorVersion, (int32_t * version), (version), InOut<int32_t>)

#define ZUPS_SLOTS_IStream(S)                                                                                          \
    S(Socket, 3, Read, (void* buffer, ULONG size, ULONG* read), (buffer, size, read), OutBytes<1, 2>, In<ULONG>,       \
      OutCount)                                                                                                        \
    S(Socket, 4, Write, (const void* buffer, ULONG size, ULONG* written), (buffer, size, written), InBytes<1>,         \
      In<ULONG>, InOut<ULONG>)                                                                                         \
    S(Socket, 5, Seek, (int64_t move, uint32_t origin, uint64_t * newPosition), (move, origin, newPosition),           \
      In<int64_t>, In<uint32_t>, InOut<uint64_t>)

// Every marshalled interface, with its own slot list.
#define ZUPS_INTERFACES(X)                                                                                             \
    X(IUnknown)                                                                                                        \
    X(IClassFactory)                                                                                                   \
    X(IZuVstEffectFactory)                                                                                             \
    X(IZuVstEffect)                                                                                                    \
    X(IZuVstMaster)                                                                                                    \
    X(IZuVstEffect2)                                                                                                   \
    X(IZuVstMaster2)                                                                                                   \
    X(IZuVstEffect3)                                                                                                   \
    X(IStream)

} // namespace zuvst::ps

#endif
