// One input through one plug-in: channels by rule, the plug-in's delay compensated, rates converted with
// libsoxr, the output in the format its name or --format says.
#include "render.h"

#include <zuvst/launcher.h>
#include <zuvst/parameters.h>
#include <zuvst/streams.h>
#include <zuvst/support.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <functional>
#include <thread>

#include "midi.h"
#include "resampler.h"
#include "zuvst/output_file.h"
#include "sound_file.h"
#include "platform/text.h"

namespace zuvst::engine {

namespace {

// Paths keep every byte through UTF-16; names shown to people go through the plain conversion.
std::u16string Widen(const std::string& s) { return platform::PathToWideString(s.c_str()); }
std::string Narrow(const char16_t* s) { return platform::WideToUtf8String(s); }

// Joins 0-based indices as 1-based numbers. It finds each run of consecutive values: a run of
// three or more is written first-last, and a shorter run is written number by number. Example:
// {0,1,2,4,5} gives i=0..2 as "1-3", then 4 and 5 as a run of two, so "+5+6", making "1-3+5+6".
// The input is expected in ascending order.
std::string List(const std::vector<int32_t>& items) // 1-based numbers joined with '+', runs of 3 or more as a-b
{
    std::string s;
    for (size_t i = 0; i < items.size();) {
        size_t j = i;
        while (j + 1 < items.size() && items[j + 1] == items[j] + 1) ++j;
        // Only the first number goes without a '+'. A run of two, such as {0,1}, falls to the else
        // branch and prints "1+2".
        s += (i ? "+" : "") + std::to_string(items[i] + 1);
        if (j >= i + 2) {
            s += "-" + std::to_string(items[j] + 1);
            i = j + 1;
        } else {
            ++i;
        }
    }
    return s;
}

// An option as the caller knows it: the command line's name, or the Python package's argument.
std::string Opt(const RenderOptions& o, const char* option, const char* argument)
{
    // The same error then reads right for a command-line user (--in-channels) and for a Python
    // caller (in_channels), depending on pythonWords.
    return o.pythonWords ? argument : option;
}

// The refusal text for a delay past kMaxInitialDelay when it would be compensated. It is used both
// before processing, on the delay from SetUp, and after the first block, on the delay asked again.
std::string DelayTooLarge(int64_t delay, bool pythonWords)
{
    return "the plug-in reports an initial delay of " + std::to_string(delay) + " frames; more than " +
           std::to_string(kMaxInitialDelay) + " is not compensated (" +
           (pythonWords ? "compensate=False" : "--no-compensate") + " keeps the delay)";
}

// Which file channel feeds each plug-in input and which plug-in output feeds each output channel.
struct ChannelPlan {
    // A sidechain channel s is stored as kSide + s, so that one int per input can address either
    // source. Map and the summary subtract kSide back, so file channel indices must stay below it.
    static constexpr int32_t kSide = 1000; // inputFrom at or above: a channel of the sidechain file
    // Indices below kSide are 0-based channels of the main file.
    std::vector<int32_t> inputFrom;        // per plug-in input: -1 silence
    std::vector<int32_t> outFrom;          // per output channel: plug-in output
    // An output that no output channel takes. Run still scans these outputs for signal, to warn
    // that something audible was dropped.
    std::vector<bool> dropped;             // per plug-in output: not written
    int32_t outChannels = 0;
    // The summary piece, such as "channels file 1->in 1+2, out 1->file 1, out 2 dropped".
    std::string text;
    // Non-empty when no plan can be made; the other fields may then be only partly filled.
    std::string error;
};

// Inputs beyond the plug-in's output count count as sidechain inputs. Example: 4 in and 2 out
// gives main 2 and side 2. The file side is settled first (explicit in-channels, a mono file, in
// order, or a refusal), then the sidechain, then the output channels, then the summary text.
ChannelPlan PlanChannels(int32_t fileChannels, int32_t sideChannels, int32_t pluginIn, int32_t pluginOut,
                         const RenderOptions& o)
{
    ChannelPlan p;
    const int32_t main = std::min(pluginIn, pluginOut);
    const int32_t side = pluginIn - main;
    // Every input starts silent, sized before any refusal so that inputFrom always has one entry
    // per plug-in input.
    p.inputFrom.assign(size_t(std::max(pluginIn, 0)), -1);
    if (pluginOut <= 0) {
        p.error = "the plug-in has no outputs";
        return p;
    }
    // in-channels are 1-based and fill the main inputs in the order given; inputs past the list
    // stay silent.
    if (!o.inChannels.empty()) {
        if (int32_t(o.inChannels.size()) > main) {
            p.error = Opt(o, "--in-channels", "in_channels") + " names " + std::to_string(o.inChannels.size()) +
                      " channels, the plug-in has " + std::to_string(main) + " main input(s)";
            return p;
        }
        for (size_t i = 0; i < o.inChannels.size(); ++i) {
            if (o.inChannels[i] < 1 || o.inChannels[i] > fileChannels) {
                p.error = Opt(o, "--in-channels ", "in_channels: ") + std::to_string(o.inChannels[i]) +
                          " is out of range: the " + (o.pythonWords ? "audio" : "file") + " has " +
                          std::to_string(fileChannels) + " channel(s)";
                return p;
            }
            p.inputFrom[i] = o.inChannels[i] - 1;
        }
        // A single named channel feeds both inputs of a stereo main pair, as a mono file does
        // below.
        if (o.inChannels.size() == 1 && main >= 2) p.inputFrom[1] = p.inputFrom[0];
    } else if (fileChannels == 1 && main >= 1) {
        p.inputFrom[0] = 0;
        if (main >= 2) p.inputFrom[1] = 0; // a mono file feeds the usual stereo pair
    } else if (fileChannels <= main) {
        for (int32_t c = 0; c < fileChannels; ++c) p.inputFrom[size_t(c)] = c;
    } else {
        p.error = std::string(o.pythonWords ? "the audio" : "the file") + " has " + std::to_string(fileChannels) +
                  " channels and the plug-in " + std::to_string(main) + " main input(s)" +
                  (side > 0 ? " and " + std::to_string(side) + " sidechain input(s)" : "") +
                  (o.pythonWords ? ": choose the channels with in_channels (e.g. in_channels=" +
                                       std::string(main >= 2 ? "[1, 2]" : "[1]") + ")"
                                 : ": choose the channels with --in-channels (e.g. --in-channels " +
                                       std::string(main >= 2 ? "1,2" : "1") + ")");
        return p;
    }
    // The sidechain takes the inputs after the main ones. A mono sidechain also feeds the second
    // sidechain input, like a mono main file.
    if (sideChannels > 0) {
        if (side <= 0) {
            p.error = "the plug-in has no sidechain input";
            return p;
        }
        if (sideChannels > side) {
            p.error = "the sidechain file has " + std::to_string(sideChannels) + " channels, the plug-in " +
                      std::to_string(side) + " sidechain input(s)";
            return p;
        }
        for (int32_t c = 0; c < sideChannels; ++c) p.inputFrom[size_t(main + c)] = ChannelPlan::kSide + c;
        if (sideChannels == 1 && side >= 2) p.inputFrom[size_t(main + 1)] = ChannelPlan::kSide;
    }
    // Precedence: the option, then the file's channel count, then (with no file channels) every
    // plug-in output. outChannels always comes out positive, because pluginOut > 0 was checked
    // above.
    p.outChannels = o.outChannels > 0  ? o.outChannels
                    : fileChannels > 0 ? fileChannels
                                       : pluginOut; // MIDI alone: every output
    // A single-output plug-in may feed any number of output channels, because each of them copies
    // output 1 (see the next loop).
    if (p.outChannels > pluginOut && pluginOut != 1) {
        p.error = "the output would have " + std::to_string(p.outChannels) + " channels, the plug-in has " +
                  std::to_string(pluginOut) + " output(s): choose with " + Opt(o, "--out-channels", "out_channels");
        return p;
    }
    for (int32_t c = 0; c < p.outChannels; ++c) p.outFrom.push_back(pluginOut == 1 ? 0 : c);
    // Every output starts dropped; the outputs named in outFrom are then kept. Example: a 4-output
    // plug-in writing 2 channels drops outputs 3 and 4.
    p.dropped.assign(size_t(pluginOut), true);
    for (int32_t from : p.outFrom) p.dropped[size_t(from)] = false;

    // One piece of the summary line: file channel -> plug-in inputs, plug-in outputs -> output channels.
    std::string t = "channels";
    // Each file channel is listed with the inputs that take it, or as unused when none does.
    for (int32_t f = 0; f < fileChannels; ++f) {
        std::vector<int32_t> to;
        for (size_t i = 0; i < p.inputFrom.size(); ++i)
            if (p.inputFrom[i] == f) to.push_back(int32_t(i));
        t += " file " + std::to_string(f + 1) + (to.empty() ? "->unused" : "->in " + List(to)) + ",";
    }
    for (int32_t s = 0; s < sideChannels; ++s) {
        std::vector<int32_t> to;
        for (size_t i = 0; i < p.inputFrom.size(); ++i)
            if (p.inputFrom[i] == ChannelPlan::kSide + s) to.push_back(int32_t(i));
        t += " sidechain " + std::to_string(s + 1) + "->in " + List(to) + ",";
    }
    std::vector<int32_t> silent;
    for (size_t i = 0; i < p.inputFrom.size(); ++i)
        if (p.inputFrom[i] < 0) silent.push_back(int32_t(i));
    // Inputs fed by neither file are named once as silent.
    if (!silent.empty()) t += " in " + List(silent) + " silent,";
    for (int32_t c = 0; c < p.outChannels; ++c)
        t += " out " + std::to_string(p.outFrom[size_t(c)] + 1) + "->file " + std::to_string(c + 1) + ",";
    std::vector<int32_t> gone;
    for (size_t i = 0; i < p.dropped.size(); ++i)
        if (p.dropped[i]) gone.push_back(int32_t(i));
    if (!gone.empty()) t += " out " + List(gone) + " dropped,";
    // The last piece always ends in a comma, since outChannels is positive and adds at least one
    // "out" piece; pop_back removes it.
    t.pop_back();
    p.text = t;
    return p;
}

// Refuses NaN, infinities and rates outside 8 kHz to 384 kHz. The same range is quoted in the
// refusal messages.
bool RateInRange(double rate) { return std::isfinite(rate) && rate >= 8000 && rate <= 384000; }

// 0..n-1, and empty for n <= 0.
std::vector<int32_t> Identity(int32_t n)
{
    std::vector<int32_t> v(size_t(std::max(n, 0)));
    for (int32_t i = 0; i < n; ++i) v[size_t(i)] = i;
    return v;
}

// One plug-in instance of a link: which of the link's input channels feed each of its inputs, which of its
// outputs feed the link's output channels.
struct Instance {
    IZuVstEffect* effect = nullptr;
    // SetUp applies presets, program and parameters only to owned instances, and the Chain
    // destructor releases only owned ones. The caller's effect stays as the caller set it up.
    bool owned = true; // released here (not the caller's effect)
    int32_t pin = 0, pout = 0;
    // PlanLink fills this. An empty list makes the input silent, because Process sums nothing into
    // it.
    std::vector<std::vector<int32_t>> from; // per plug-in input: the link's channels summed into it (none: silence)
    std::vector<double> gain;               // per plug-in input: the sum's scale
    // Instance output outFrom[j] goes to the link's raw channel outBase + j. Under "pairs", the
    // second instance has outBase 2.
    std::vector<int32_t> outFrom;           // the link's output channels from outBase on: plug-in output
    int32_t outBase = 0;
    // Filled by Chain::Prepare: a full block of max(pin,1) inputs and pout outputs, and the same
    // sizes in host-type bytes.
    std::vector<double> in, out; // doubles, interleaved, a block's worth
    std::vector<uint8_t> hostIn, hostOut;
};

// One plug-in of a chain, run as one instance or, by a channel policy, as one per channel or pair.
struct Link {
    // Built by LinkOptions: the top-level options with this link's plug-in, presets and
    // parameters.
    RenderOptions o;
    IZuVstEffectFactory* factory = nullptr;
    // Asked for instances 2 and up when there is no factory, for example with the caller's
    // effects.
    const MoreInstances* more = nullptr; // further instances, without a factory
    // The server this link's calls go to; Chain::Use switches the watch to it.
    uint32_t pid = 0;
    std::string policy; // "" the rules; each, pairs, mix
    std::vector<Instance> instances;
    int32_t inWidth = 0;       // channels it reads: the stream's plug-in inputs (first link), or the pick before
    // Equals pout for the rules, and the channel count under a policy, which keeps the count.
    int32_t rawWidth = 0;      // channels its instances write
    std::vector<int32_t> pick; // the channels it passes on (raw channel each); the last link's: the stream's plan
    std::vector<double> raw, picked;
    // The largest delay and tail among the link's instances; SetUpChain sums them over the links.
    int32_t delay = 0;
    int64_t tail = 0;
    std::string text; // its part of the summary
};

// The plug-ins of a render in order; a block goes link to link in memory, each link's calls to its server.
// A lone plug-in run by the rules takes the stream's buffers as they are.
struct Chain {
    // The links in processing order; the destructor walks them to release owned effects.
    std::vector<Link> links;
    CallWatch* watch = nullptr;
    IZuVstEffect2* effect2 = nullptr; // MIDI goes to the first link's first instance
    ZUCOPYCHANNELSPROC toHost = nullptr, fromHost = nullptr;
    // The byte width of the host sample type; set by Prepare and passed to every Process call.
    int32_t bytes = 0;
    std::vector<double> first;
    // Stays 0 on success; RenderCore and RenderChainAudio read it only when processing failed.
    size_t failed = 0; // the link of the last failure

    Chain() = default;
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    // Use comes before Release, so each release goes to, and is timed against, that link's server.
    ~Chain()
    {
        for (Link& l : links) {
            Use(l);
            for (Instance& i : l.instances)
                if (i.effect && i.owned) Watched(watch, [&] { return i.effect->Release(); });
        }
    }
    // With a single link, the watch keeps the server it was given; only a chain switches it link
    // by link.
    void Use(const Link& l) const
    {
        if (watch && links.size() > 1) watch->UseServer(l.pid);
    }
    // In this case Process hands the stream's host buffers straight to the plug-in, without any
    // double conversion, and Prepare allocates nothing.
    bool Direct() const { return links.size() == 1 && links[0].instances.size() == 1 && links[0].policy.empty(); }

    // Buffers for blocks of up to block frames in the host type.
    void Prepare(ZUSAMPLETYPE type, int32_t block)
    {
        toHost = ZuAudio_GetCopyChannelsFunction2(type, ZUSAMPLETYPE_FLOAT64);
        fromHost = ZuAudio_GetCopyChannelsFunction2(ZUSAMPLETYPE_FLOAT64, type);
        bytes = int32_t(ZuAudio_BytesFromSampleType(type));
        if (Direct()) return;
        // Buffers are sized for a full block; shorter blocks use only their front.
        const size_t bs = size_t(block);
        first.resize(bs * size_t(links[0].inWidth));
        for (Link& l : links) {
            l.raw.assign(bs * size_t(l.rawWidth), 0.0);
            l.picked.resize(bs * l.pick.size());
            for (Instance& i : l.instances) {
                // At least one input channel, so that an instrument with no inputs still has a
                // buffer to pass.
                i.in.resize(bs * size_t(std::max(i.pin, 1)));
                i.out.resize(bs * size_t(i.pout));
                i.hostIn.resize(i.in.size() * size_t(bytes));
                i.hostOut.resize(i.out.size() * size_t(bytes));
            }
        }
    }

    HRESULT Call(Instance& i, const uint8_t* in, uint8_t* out, int32_t frames, const ZUVSTEVENTLIST* list)
    {
        return Watched(watch, [&] {
            // Events go only to the first link's first instance, through effect2. Any other
            // instance, or a block without events, goes through plain Process.
            if (list && list->count > 0 && &i == &links[0].instances[0])
                return effect2->ProcessEvents(in, i.pin, out, i.pout, frames, bytes, list, nullptr);
            return i.effect->Process(in, i.pin, out, i.pout, frames, bytes);
        });
    }

    // One block: hostIn holds the first link's inputs (inWidth channels), hostOut gets the last link's
    // outputs (rawWidth channels), both in the host type.
    HRESULT Process(const uint8_t* hostIn, uint8_t* hostOut, int32_t frames, const ZUVSTEVENTLIST* list)
    {
        // Reset each block, so that after a failure it names the link that failed in this call.
        failed = 0;
        if (Direct()) return Call(links[0].instances[0], hostIn, hostOut, frames, list);
        const size_t n = size_t(frames);
        // The whole interleaved block becomes doubles in one call: inWidth channels times frames
        // samples.
        fromHost(first.data(), 1, 0, hostIn, 1, 0, uint32_t(n * size_t(links[0].inWidth)));
        const double* src = first.data();
        size_t width = size_t(links[0].inWidth);
        for (size_t k = 0; k < links.size(); ++k) {
            Link& l = links[k];
            // A later link reads the link before through its pick: raw frames narrowed to the
            // chosen raw channels, in pick order.
            if (k > 0) { // what the link before passes on
                Link& before = links[k - 1];
                const size_t w = before.pick.size(), bw = size_t(before.rawWidth);
                for (size_t f = 0; f < n; ++f)
                    for (size_t c = 0; c < w; ++c)
                        before.picked[f * w + c] = before.raw[f * bw + size_t(before.pick[c])];
                src = before.picked.data();
                width = w;
            }
            Use(l);
            const size_t rw = size_t(l.rawWidth);
            for (Instance& i : l.instances) {
                const size_t pin = size_t(i.pin), pout = size_t(i.pout);
                // Each plug-in input is the sum of its listed source channels times its gain.
                // Example: a 6-channel file under mix into 2 inputs makes input 0 =
                // (ch0+ch2+ch4)/3.
                for (size_t c = 0; c < pin; ++c) {
                    const std::vector<int32_t>& sum = i.from[c];
                    for (size_t f = 0; f < n; ++f) {
                        double v = 0;
                        for (int32_t from : sum) v += src[f * width + size_t(from)];
                        i.in[f * pin + c] = v * i.gain[c];
                    }
                }
                toHost(i.hostIn.data(), 1, 0, i.in.data(), 1, 0, uint32_t(n * pin));
                // Only the first link gets the events; Call narrows this further to that link's
                // first instance.
                const HRESULT hr = Call(i, i.hostIn.data(), i.hostOut.data(), frames, k == 0 ? list : nullptr);
                if (FAILED(hr)) {
                    // Processing stops at the first failing instance; the rest of the chain does
                    // not run for this block.
                    failed = k;
                    return hr;
                }
                fromHost(i.out.data(), 1, 0, i.hostOut.data(), 1, 0, uint32_t(n * pout));
                // Instance output channels are scattered into the link's interleaved raw frames at
                // outBase + j.
                for (size_t j = 0; j < i.outFrom.size(); ++j)
                    for (size_t f = 0; f < n; ++f)
                        l.raw[f * rw + size_t(i.outBase) + j] = i.out[f * pout + size_t(i.outFrom[j])];
            }
        }
        const Link& last = links.back();
        // The last link's raw channels, in the host type, are the stream's plug-in output:
        // rawWidth equals the pluginOut set in BuildChain.
        toHost(hostOut, 1, 0, last.raw.data(), 1, 0, uint32_t(n * size_t(last.rawWidth)));
        return S_OK;
    }

    // The whole chain's delay asked again (some plug-ins know theirs only once they have processed): each
    // link's largest, summed; -1 when a link does not answer.
    int64_t AskDelay()
    {
        int64_t total = 0;
        for (Link& l : links) {
            Use(l);
            int32_t most = 0;
            for (Instance& i : l.instances) {
                int32_t d = 0;
                // Any single failure makes the whole answer -1; Run's test (d > delay) then
                // ignores it.
                if (FAILED(Watched(watch, [&] { return i.effect->GetInitialDelay(&d); }))) return -1;
                most = std::max(most, d);
            }
            total += most;
        }
        return total;
    }
};

// Link l's policy and instances over channels channels (the file's for the first link, what the link
// before passes on else), its instances' inputs and outputs and what it passes on. The first instance is
// loaded (info is its); the others, when the policy runs several, are left for the caller to load. rules is
// the plan by the rules, which the stream follows where the link does. "" or why not.
std::string PlanLink(Link* l, const ZUVSTEFFECTINFO& info, int32_t channels, int32_t sideChannels, bool first,
                     ChannelPlan* rules)
{
    const RenderOptions& o = l->o;
    // Negative counts from the plug-in count as 0.
    const int32_t pin = std::max(info.numInputs, 0), pout = std::max(info.numOutputs, 0);
    const int32_t main = std::min(pin, pout);
    *rules = PlanChannels(channels, sideChannels, pin, pout, o);
    std::string policy = o.channels;
    // With no way to make more instances (the caller's effects alone) a link runs as one: auto mixes then.
    if (policy == "auto")
        policy = rules->error.empty() || main <= 0       ? ""
                 : main > 2 || (!l->factory && !l->more) ? "mix"
                 : main == 1                             ? "each"
                                                         : "pairs";
    // Instance 0 was loaded by the caller; only its inputs and outputs are planned here.
    Instance& lead = l->instances[0];
    lead.pin = pin;
    lead.pout = pout;
    l->policy = policy;
    lead.gain.assign(size_t(pin), 1.0);
    lead.from.assign(size_t(pin), {});
    if (policy.empty()) {
        // channels auto is offered only where it could help: more file channels than main inputs,
        // with no in-channels and no sidechain.
        if (!rules->error.empty())
            return rules->error +
                   (main > 0 && channels > main && o.inChannels.empty() && sideChannels == 0
                        ? "; or " + Opt(o, "--channels auto", "channels=\"auto\"") + " processes every channel"
                        : std::string());
        // The first link reads the stream's buffers, which Map has already laid out as plug-in
        // inputs, so its inputs map one to one. A later link reads the channels passed on by the
        // link before, through the rules' inputFrom.
        l->inWidth = first ? pin : channels;
        for (int32_t i = 0; i < pin; ++i) {
            const int32_t from = first ? i : rules->inputFrom[size_t(i)];
            if (from >= 0) lead.from[size_t(i)] = {from};
        }
        lead.outFrom = Identity(pout);
        l->rawWidth = pout;
        // The rules' outFrom is the pick: which raw outputs go on to the next link, or to the
        // output file.
        l->pick = rules->outFrom;
        l->text = rules->text;
        return {};
    }
    const std::string named = Opt(o, "--channels ", "channels=") + policy;
    if (policy != "each" && policy != "pairs" && policy != "mix")
        return Opt(o, "--channels ", "channels=") + policy + ": choose auto, each, pairs or mix";
    // A policy takes every channel as it comes, so it cannot be combined with a sidechain or with
    // an explicit input pick on the first link.
    if (sideChannels > 0 || (first && !o.inChannels.empty()))
        return named + " takes the file's channels as they are: leave out " +
               Opt(o, "--sidechain and --in-channels", "sidechain and in_channels");
    if (o.outChannels > 0)
        return named + " keeps the channel count: leave out " + Opt(o, "--out-channels", "out_channels");
    if (main <= 0 || channels <= 0) return named + ": the plug-in has no main inputs and outputs to run it by";
    // A policy keeps the channel count: C channels in, C raw channels out, and all C passed on.
    l->inWidth = channels;
    l->rawWidth = channels;
    l->pick = Identity(channels);
    if (policy == "mix") {
        // Channel c into main input c mod M, each input the mean of those it takes (with fewer channels than
        // inputs, input i repeats channel i mod C); back, channel c from output c mod M.
        for (int32_t i = 0; i < main; ++i) {
            std::vector<int32_t>& sum = lead.from[size_t(i)];
            for (int32_t c = 0; c < channels; ++c)
                if (c % main == i) sum.push_back(c);
            // With fewer channels than inputs, the input would get nothing, so it repeats channel
            // i mod C. Example: 1 channel into 2 inputs gives input 1 channel 0 at gain 1.
            if (sum.empty()) sum.push_back(i % channels);
            lead.gain[size_t(i)] = 1.0 / double(sum.size());
        }
        // Channel c returns from output c mod M. Example: 6 channels through 2 outputs come back
        // as outputs 0,1,0,1,0,1.
        for (int32_t c = 0; c < channels; ++c) lead.outFrom.push_back(c % main);
        l->text = "mix: " + std::to_string(channels) + " channel(s) into " + std::to_string(main) +
                  " input(s) and back";
        return {};
    }
    // Groups are ceil(channels/size). Example: 5 channels under pairs give 3 instances at starts
    // 0, 2 and 4, the last taking n = 1.
    const int32_t size = policy == "each" ? 1 : 2;
    const int32_t groups = (channels + size - 1) / size;
    // Instance 0 is kept; the new entries have no effect yet, and BuildChain loads them.
    l->instances.resize(size_t(groups));
    // Options without in/out channel picks, so each group is planned by the rules alone. A lone
    // last channel becomes a mono file: it feeds both inputs, and outChannels = 1 keeps only
    // output 1.
    RenderOptions plain;
    plain.pythonWords = o.pythonWords;
    std::string list;
    for (int32_t g = 0; g < groups; ++g) {
        const int32_t start = g * size, n = std::min(size, channels - start);
        const ChannelPlan gp = PlanChannels(n, 0, pin, pout, plain);
        if (!gp.error.empty()) return named + ": " + gp.error;
        Instance& i = l->instances[size_t(g)];
        i.pin = pin;
        i.pout = pout;
        i.gain.assign(size_t(pin), 1.0);
        i.from.assign(size_t(pin), {});
        for (int32_t c = 0; c < pin; ++c)
            if (gp.inputFrom[size_t(c)] >= 0) i.from[size_t(c)] = {start + gp.inputFrom[size_t(c)]};
        i.outFrom = gp.outFrom;
        i.outBase = start;
        // Builds " 1+2, 3+4, 5" for the summary: a group of one channel shows a single number.
        list += (g ? ", " : " ") + std::to_string(start + 1) + (n > 1 ? "+" + std::to_string(start + 2) : "");
    }
    l->text = policy + ": " + std::to_string(groups) + " instance(s), channels" + list;
    return {};
}

// The common loop: reads from the main (and sidechain) source at the input rate, runs the plug-in at its
// rate in blocks, drops the delay, picks the output channels and writes at the output rate.
struct Stream {
    Chain* chain = nullptr;
    CallWatch* watch = nullptr;
    // Checked at the top of each block; once set, Run returns false with cancelled.
    const std::atomic<bool>* cancel = nullptr;
    ChannelPlan plan;
    int32_t fileChannels = 0, sideChannels = 0, pluginIn = 0, pluginOut = 0;
    double inRate = 0, runRate = 0, outRate = 0;
    int32_t block = 1024;
    ZUSAMPLETYPE type = ZUSAMPLETYPE_FLOAT32;
    // skip is the number of frames at the plug-in's rate dropped from the output's start (the
    // delay, when compensated). tail is the number of frames run after the input ends.
    int64_t skip = 0, tail = 0;
    bool compensate = true;
    bool pythonWords = false;
    int32_t delay = 0;    // as reported after Start, and again after the first block (some plug-ins only
                          // know their delay once they have processed)
    int64_t estimate = 0; // input frames, when known (progress only)
    // readMain and readSide return the frames read into an interleaved double buffer, negative on
    // failure; write returns false on failure.
    std::function<int64_t(double*, int64_t)> readMain, readSide;
    std::function<bool(const double*, int64_t)> write;
    RenderProgress progress;
    // MIDI: each block's events go with it through the chain's effect2 (a block without events goes through
    // Process).
    EventQueue* events = nullptr;

    // An integer output: samples beyond these do not fit (half a step past its largest and smallest value).
    bool integerOutput = false;
    // Set by RenderCore for integer subformats; left at 0 and unused when integerOutput is false.
    double clipHigh = 0, clipLow = 0;
    // An integer host type saturates the plug-in's output on the way back: a sample at its rails clipped there
    // (or came to full scale exactly; the type cannot tell), and how far past is not known.
    bool rails = false;
    // Measured at the start of Run by sending ±10 through the host type and back.
    double railHigh = 0, railLow = 0;

    // Results.
    HRESULT status = S_OK;
    std::string failedAt;
    std::string why; // a failure in words (a delay beyond the limit, too many events in a block)
    int64_t faultFrom = -1, faultFrames = 0; // the block in which the plug-in faulted (frames at its rate)
    // Counts both integer-range overs and samples at the host type's rails.
    int64_t clipped = 0;                     // samples beyond the integer output's range
    double peak = 0;                         // the largest finite magnitude written
    int64_t nonFiniteIn = 0, nonFiniteOut = 0;
    bool droppedSignal = false;
    bool cancelled = false;
    int64_t inputFrames = 0, written = 0;

    // Per block: read or resample input into hostIn, pad with silence, send events, run the chain,
    // re-ask the delay once, drop the skip, pick channels, resample the output and write. The loop
    // ends once the plug-in has processed input + tail + skip frames at its rate; the output is
    // then flushed to an exact length.
    bool Run()
    {
        const ZUCOPYCHANNELSPROC toHost = ZuAudio_GetCopyChannelsFunction2(type, ZUSAMPLETYPE_FLOAT64);
        const ZUCOPYCHANNELSPROC fromHost = ZuAudio_GetCopyChannelsFunction2(ZUSAMPLETYPE_FLOAT64, type);
        const int32_t bytes = int32_t(ZuAudio_BytesFromSampleType(type));
        // Both directions between the host type and doubles must exist, plus double to double
        // (used for the resampled path), and the type must have a byte width.
        if (!toHost || !fromHost || !ZuAudio_GetCopyChannelsFunction2(ZUSAMPLETYPE_FLOAT64, ZUSAMPLETYPE_FLOAT64) ||
            bytes <= 0) {
            status = E_INVALIDARG;
            failedAt = "choosing the sample type";
            return false;
        }
        Resampler in, out;
        std::string error;
        // The input is resampled in the plug-in's input layout (max(pluginIn,1) channels), so Map
        // runs before the resampler.
        if (runRate != inRate && !in.Open(inRate, runRate, std::max(pluginIn, 1), &error))
            return Fail(E_INVALIDARG, error);
        // The output resampler works on output channels, after the pick.
        if (outRate != runRate && !out.Open(runRate, outRate, plan.outChannels, &error))
            return Fail(E_INVALIDARG, error);
        const size_t bs = size_t(block);
        const size_t pin = size_t(std::max(pluginIn, 1)), pout = size_t(pluginOut), oc = size_t(plan.outChannels);
        std::vector<double> fileBlock(bs * size_t(fileChannels)), sideBlock(bs * size_t(std::max(sideChannels, 1)));
        // mapped is used only when resampling: the plug-in-layout doubles fed to the resampler.
        // pending collects resampled frames at the run rate.
        std::vector<double> mapped(in.IsOpen() ? bs * pin : 0), pending, picked, resampled, dropped(bs);
        std::vector<uint8_t> hostIn(bs * pin * size_t(bytes)), hostOut(bs * pout * size_t(bytes));
        const ZUCOPYCHANNELSPROC toDouble = ZuAudio_GetCopyChannelsFunction2(ZUSAMPLETYPE_FLOAT64,
                                                                             ZUSAMPLETYPE_FLOAT64);
        {
            // A float host type returns ±10 as sent; an integer one saturates. A smaller value
            // back marks rails, and the values that came back are its limits. host holds two
            // samples of up to 8 bytes.
            const double loud[2] = {10.0, -10.0};
            double back[2] = {};
            uint8_t host[16] = {};
            toHost(host, 1, 0, loud, 1, 0, 2);
            fromHost(back, 1, 0, host, 1, 0, 2);
            rails = back[0] < loud[0];
            railHigh = back[0];
            railLow = back[1];
        }
        // Silence in the host type: all-zero bytes but for unsigned 8-bit.
        const int silence = type == ZUSAMPLETYPE_PCM8 ? 0x80 : 0;
        // With identity, Map copies the whole block in one call: no sidechain, file channels equal
        // to plug-in inputs, and each channel to the input of its number.
        inIdentity = pluginIn > 0 && sideChannels == 0 && size_t(fileChannels) == pin &&
                     int32_t(plan.inputFrom.size()) == pluginIn;
        for (size_t c = 0; c < plan.inputFrom.size() && inIdentity; ++c) inIdentity = plan.inputFrom[c] == int32_t(c);
        // With identity, the output is taken with one contiguous copy; otherwise it is copied
        // channel by channel.
        bool outIdentity = oc == pout;
        for (size_t c = 0; c < oc && outIdentity; ++c) outIdentity = plan.outFrom[c] == int32_t(c);
        size_t pendingStart = 0; // frames of pending already taken
        bool ended = false;
        int64_t runFrames = -1; // input frames at the plug-in's rate, once the input has ended
        int64_t fed = 0, processed = 0, kept = 0;
        // Example for the progress total: estimate 44100 frames at 44100 Hz run at 48000 Hz gives
        // 48000 + tail + skip.
        const int64_t estimatedRun = int64_t(std::llround(double(estimate) * runRate / inRate)) + tail + skip;
        for (;;) {
            if (cancel && cancel->load()) {
                cancelled = true;
                return false;
            }
            int64_t real = 0; // frames of this block that carry input; silence after them
            int32_t frames = 0;
            if (in.IsOpen()) {
                // Reads until at least a block is pending at the run rate, or the input ends. A
                // read shorter than a block marks the end.
                while (!ended && pending.size() / pin - pendingStart < bs) {
                    const int64_t got = Read(fileBlock.data(), sideBlock.data());
                    if (got < 0) return false;
                    if (got > 0) {
                        Map(toDouble, ZUSAMPLETYPE_FLOAT64, reinterpret_cast<uint8_t*>(mapped.data()), fileBlock.data(),
                            sideBlock.data(), got);
                        in.Push(mapped.data(), got, &pending);
                    }
                    if (got < int64_t(bs)) {
                        ended = true;
                        // The resampler's remaining frames are flushed. The input length at the
                        // run rate is rounded: 1000 frames from 44100 to 96000 Hz gives
                        // round(2176.87) = 2177.
                        in.Flush(&pending);
                        runFrames = int64_t(std::llround(double(inputFrames) * runRate / inRate));
                    }
                }
                // The plug-in runs skip frames past input + tail, so that after the skip is
                // dropped the output still holds input + tail frames.
                const int64_t totalRun = ended ? runFrames + tail + skip : -1;
                if (ended && processed >= totalRun) break;
                // The last block shrinks to what remains of totalRun; the loop breaks once nothing
                // remains.
                frames = int32_t(ended ? std::min<int64_t>(int64_t(bs), totalRun - processed) : int64_t(bs));
                // The block's input: what is pending (never past the input's length), then silence.
                const int64_t available = int64_t(pending.size() / pin - pendingStart);
                // Real frames are bounded by the block, by what is pending and by runFrames - fed.
                // Flushed resampler frames past the input's rounded length are therefore not fed.
                real = std::max<int64_t>(
                    0, std::min<int64_t>({int64_t(frames), available, ended ? runFrames - fed : int64_t(frames)}));
                toHost(hostIn.data(), 1, 0, pending.data() + pendingStart * pin, 1, 0, uint32_t(real * int64_t(pin)));
                // Advances past every pending frame this block covered, including any beyond real,
                // which are thus discarded.
                pendingStart += size_t(frames <= available ? frames : available);
                // Taken frames are erased once more than 65536 have gathered, so pending does not
                // grow with the file.
                if (pendingStart > 1 << 16) { // keep the buffer small
                    pending.erase(pending.begin(), pending.begin() + int64_t(pendingStart * pin));
                    pendingStart = 0;
                }
            } else {
                // At the input's rate a block takes one read whole: straight from the file's frames into the
                // plug-in's layout and sample type.
                int64_t got = 0;
                if (!ended) {
                    got = Read(fileBlock.data(), sideBlock.data());
                    if (got < 0) return false;
                    if (got < int64_t(bs)) {
                        ended = true;
                        // Without resampling, the run length is the input length exactly.
                        runFrames = inputFrames;
                    }
                }
                const int64_t totalRun = ended ? runFrames + tail + skip : -1;
                if (ended && processed >= totalRun) break;
                frames = int32_t(ended ? std::min<int64_t>(int64_t(bs), totalRun - processed) : int64_t(bs));
                // After the input ends, got is 0, so the blocks of tail and skip carry only
                // silence.
                real = std::min<int64_t>(got, frames);
                if (real > 0) Map(toHost, type, hostIn.data(), fileBlock.data(), sideBlock.data(), real);
            }
            fed += real;
            // The rest of the block is filled with the host type's silence byte, covering the tail
            // and any short final read.
            if (real < frames)
                std::memset(hostIn.data() + size_t(real) * pin * size_t(bytes), silence,
                            size_t(frames - real) * pin * size_t(bytes));
            ZUVSTEVENTLIST list {};
            // Block gathers the events that fall in the frames from processed to processed +
            // frames. A refusal sets why, which the callers report instead of the status.
            if (events && !events->Block(processed, frames, &list, &why)) {
                why += std::string(": choose a smaller ") + (pythonWords ? "block=" : "--block");
                return Fail(E_INVALIDARG, "processing"); // the request itself
            }
            const HRESULT hr = chain->Process(hostIn.data(), hostOut.data(), frames, &list);
            if (FAILED(hr)) {
                // Only a plug-in exception records where it happened; FaultWords reports it as a
                // frame range at the run rate.
                if (hr == ZU_E_EXCEPTION) {
                    faultFrom = processed;
                    faultFrames = frames;
                }
                return Fail(hr, "processing");
            }
            // Asked once, after the first block. Only a larger delay than the one from SetUp
            // counts; a failed answer (-1) never does.
            if (processed == 0) {
                const int64_t d = chain->AskDelay();
                if (d > delay) {
                    // Past the limit with compensation on, the render stops. Past the limit
                    // without compensation, the reported delay is kept and skip stays 0.
                    if (d > kMaxInitialDelay && compensate) {
                        why = DelayTooLarge(d, pythonWords);
                        return Fail(E_FAIL, "processing"); // the plug-in's doing, not the request's
                    }
                    if (d <= kMaxInitialDelay) {
                        delay = int32_t(d);
                        // processed is still 0 here, so the new skip already applies to this first
                        // block, and totalRun grows with it.
                        if (compensate) skip = d;
                    }
                }
            }
            // Drop the delay, pick the output channels.
            const int64_t from = std::max<int64_t>(0, skip - processed);
            processed += frames;
            int64_t keep = std::max<int64_t>(0, int64_t(frames) - from);
            // At the end, keep is capped so that the frames kept never exceed runFrames + tail.
            if (ended) keep = std::min(keep, runFrames + tail - kept);
            picked.resize(size_t(keep) * oc);
            // The first kept frame's bytes in hostOut; the min keeps the offset inside the block.
            const uint8_t* first = hostOut.data() + size_t(std::min<int64_t>(from, frames)) * pout * size_t(bytes);
            if (outIdentity) {
                fromHost(picked.data(), 1, 0, first, 1, 0, uint32_t(keep * int64_t(pout)));
            } else {
                // Strided copy: output channel c from plug-in output outFrom[c], interleaved at oc
                // channels.
                for (size_t c = 0; c < oc; ++c)
                    fromHost(picked.data(), uint32_t(oc), uint32_t(c), first, uint32_t(pout), uint32_t(plan.outFrom[c]),
                             int32_t(keep));
            }
            // Each dropped output is scanned for any non-zero sample; after the first hit,
            // droppedSignal stops all further scans.
            for (size_t c = 0; c < pout && !droppedSignal && keep > 0; ++c) {
                if (!plan.dropped[c]) continue;
                fromHost(dropped.data(), 1, 0, first, uint32_t(pout), uint32_t(c), int32_t(keep));
                droppedSignal = std::any_of(dropped.begin(), dropped.begin() + keep, [](double v) { return v != 0.0; });
            }
            kept += keep;
            if (out.IsOpen()) {
                resampled.clear();
                out.Push(picked.data(), keep, &resampled);
                // A block may yield no resampled frames yet; Emit then returns true without
                // writing.
                if (!Emit(resampled.data(), int64_t(resampled.size() / oc))) return false;
            } else if (!Emit(picked.data(), keep)) {
                return false;
            }
            if (progress) progress(processed, std::max(estimatedRun, processed));
        }
        if (out.IsOpen()) {
            resampled.clear();
            out.Flush(&resampled);
            // The output's length is made exact: (runFrames + tail) converted to the output rate,
            // rounded. Flushed frames past it are cut, and a shortfall is padded with zeros.
            // Example: 48000 frames at 48000 to 44100 Hz gives 44100.
            const int64_t expected = int64_t(std::llround(double(runFrames + tail) * outRate / runRate));
            int64_t n = std::min<int64_t>(int64_t(resampled.size() / oc), std::max<int64_t>(0, expected - written));
            if (!Emit(resampled.data(), n)) return false;
            if (written < expected) {
                std::vector<double> zeros(size_t(expected - written) * oc, 0.0);
                if (!Emit(zeros.data(), expected - written)) return false;
            }
        }
        return true;
    }

    // Set in Run before any block, and read by Map.
    bool inIdentity = false; // every file channel to the plug-in input of its number, nothing else

    // The next block of the main (and sidechain) file; -1 (failed set) when the main file cannot be read.
    int64_t Read(double* fileBlock, double* sideBlock)
    {
        // A read shorter than block ends the input in Run.
        const int64_t got = readMain(fileBlock, int64_t(block));
        if (got < 0) {
            Fail(E_FAIL, "reading the input failed");
            return -1;
        }
        if (sideChannels > 0) {
            // The sidechain reads as many frames as the main file gave. Whatever it lacks, up to
            // the block's end, becomes zeros, so a shorter sidechain continues as silence; a
            // failed read (s < 0) counts as none.
            const int64_t s = readSide(sideBlock, got);
            std::fill(sideBlock + std::max<int64_t>(s, 0) * sideChannels, sideBlock + int64_t(block) * sideChannels,
                      0.0);
        }
        inputFrames += got;
        // Only main-file samples are checked for NaN and infinity.
        nonFiniteIn += CountNonFinite(fileBlock, got * fileChannels);
        return got;
    }

    static int64_t CountNonFinite(const double* samples, int64_t count)
    {
        int64_t n = 0;
        for (int64_t i = 0; i < count; ++i) n += std::isfinite(samples[i]) ? 0 : 1;
        return n;
    }

    // frames of the file (and sidechain) into the plug-in's inputs at dst (interleaved, dstType), by the plan.
    void Map(ZUCOPYCHANNELSPROC kernel, ZUSAMPLETYPE dstType, uint8_t* dst, const double* file, const double* side,
             int64_t frames)
    {
        // With no plug-in inputs, plan.inputFrom is empty, so the one buffer channel is muted.
        const uint32_t pin = uint32_t(std::max(pluginIn, 1));
        if (inIdentity) {
            kernel(dst, 1, 0, file, 1, 0, int32_t(frames * int64_t(pin)));
            return;
        }
        for (uint32_t c = 0; c < pin; ++c) {
            const int32_t from = c < plan.inputFrom.size() ? plan.inputFrom[c] : -1;
            if (from < 0)
                ZuAudio_MuteChannel(dst, dstType, int32_t(pin), int32_t(c), int32_t(frames));
            else if (from >= ChannelPlan::kSide)
                kernel(dst, pin, c, side, uint32_t(sideChannels), uint32_t(from - ChannelPlan::kSide), int32_t(frames));
            else
                kernel(dst, pin, c, file, uint32_t(fileChannels), uint32_t(from), int32_t(frames));
        }
    }

    // Counts non-finite samples (skipped for the peak), tracks the peak, and counts overs against
    // the integer range or against the host type's rails before writing.
    bool Emit(const double* samples, int64_t frames)
    {
        if (frames <= 0) return true;
        const int64_t count = frames * plan.outChannels;
        double largest = peak;
        for (int64_t i = 0; i < count; ++i) {
            const double m = std::fabs(samples[i]);
            if (!std::isfinite(m)) {
                ++nonFiniteOut;
                continue;
            }
            largest = std::max(largest, m);
            if ((integerOutput && (samples[i] > clipHigh || samples[i] < clipLow)) ||
                (rails && (samples[i] >= railHigh || samples[i] <= railLow)))
                ++clipped;
        }
        peak = largest;
        // A write failure keeps an earlier failedAt, if one was set, and otherwise names writing.
        if (!write(samples, frames)) {
            status = E_FAIL;
            if (failedAt.empty()) failedAt = "writing the output";
            return false;
        }
        written += frames;
        return true;
    }

    // Always returns false, so callers can return Fail(...) directly.
    bool Fail(HRESULT hr, const std::string& what)
    {
        status = hr;
        failedAt = what;
        return false;
    }
};

// Names a few signal numbers for the crash message; any other number gets no name and is shown as
// a number alone.
const char* SignalName(int32_t s)
{
    switch (s) {
    case 4: return "SIGILL";
    case 6: return "SIGABRT";
    case 7: return "SIGBUS";
    case 8: return "SIGFPE";
    case 9: return "SIGKILL";
    case 11: return "SIGSEGV";
    case 15: return "SIGTERM";
    default: return nullptr;
    }
}

} // namespace

std::string StatusText(HRESULT status)
{
    char t[16];
    // The HRESULT's unsigned value as 0x and eight uppercase hex digits.
    std::snprintf(t, sizeof(t), "0x%08X", uint32_t(status));
    return t;
}

std::string StatusWords(HRESULT status)
{
    char text[256] = {};
    // DescribeStatus writes at most the 256-byte buffer; the zeroed buffer gives "" should it
    // write nothing.
    DescribeStatus(status, text, int32_t(sizeof(text)));
    return text;
}

// Polls up to 100 times, 10 ms apart (about a second), until the server's record no longer says
// running. A server that is still running then means it stopped answering.
std::string ServerEndWords(uint32_t pid)
{
    ZUVSTSERVEREND end {};
    // The record arrives just after the connection breaks.
    for (int i = 0; i < 100; ++i) {
        GetServerEnd(pid, &end);
        if (end.state != ZUVST_SERVER_RUNNING) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    switch (end.state) {
    case ZUVST_SERVER_EXITED:
        return "the server (process " + std::to_string(pid) + ") exited with code " + std::to_string(end.code);
    case ZUVST_SERVER_KILLED: {
        const char* name = SignalName(end.code);
        return "the server (process " + std::to_string(pid) + ") was killed by signal " + std::to_string(end.code) +
               (name ? std::string(" (") + name + ")" : "");
    }
    case ZUVST_SERVER_RUNNING: return "the server stopped answering";
    default: return "the server was lost";
    }
}

const char* OutcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Ok: return "ok";
    case Outcome::Failed: return "failed";
    case Outcome::Crashed: return "crashed";
    case Outcome::Timeout: return "timeout";
    case Outcome::Skipped: return "skipped";
    case Outcome::Cancelled: return "cancelled";
    case Outcome::DiskFull: return "disk full";
    }
    // Reached only for a value outside the enum.
    return "failed";
}

namespace {

// Example: doing "reading", file "in.wav", why "no such file" gives "reading in.wav failed: no
// such file". An empty file leaves out the name.
void Refuse(RenderResult* r, const std::string& doing, const std::string& file, const std::string& why,
            Outcome outcome = Outcome::Failed)
{
    r->outcome = outcome;
    r->doing = doing;
    r->file = file;
    r->why = why;
    r->message = doing + (file.empty() ? "" : " " + file) + " failed: " + why;
}

// Fills the failure fields from a status: a lost server and a time-out are told apart from a refusal.
void Classify(RenderResult* r, CallWatch* watch, const std::atomic<bool>* cancel, HRESULT hr, const std::string& doing,
              const std::string& file, const std::string& detail = {})
{
    r->status = hr;
    if (cancel && cancel->load()) {
        Refuse(r, doing, file, "cancelled", Outcome::Cancelled);
        return;
    }
    if ((watch && watch->Fired()) || hr == RPC_E_TIMEOUT) {
        Refuse(r, doing, file,
               "timed out after " + std::to_string(watch ? watch->LimitMs() : 0) + " ms (the plug-in did not answer)" +
                   (watch && watch->Server()
                        ? "; the server (process " + std::to_string(watch->Server()) + ") was ended"
                        : std::string()),
               Outcome::Timeout);
    } else if (hr == RPC_E_DISCONNECTED) {
        Refuse(r, doing, file,
               StatusWords(hr) + ": " +
                   (watch && watch->Server() ? ServerEndWords(watch->Server()) : "the server was lost"),
               Outcome::Crashed);
    } else {
        Refuse(r, doing, file, StatusWords(hr) + detail);
    }
    r->message += "; status " + StatusText(hr);
}

// A bank load passes the program option, clamped to at least 0; a program load takes none.
HRESULT LoadPreset(IZuVstEffect* effect, CallWatch* watch, const RenderOptions& o)
{
    IStream* stream = nullptr;
    HRESULT hr = ZuCreateFileStream(Widen(o.load).c_str(), ZU_FILE_READ, &stream);
    if (FAILED(hr)) return hr;
    hr = Watched(
        watch, [&] { return o.bank ? effect->LoadBank(stream, std::max(o.program, 0)) : effect->LoadProgram(stream); });
    stream->Release();
    return hr;
}

// The preset goes to a temporary file beside its target, put in place with the audio output.
HRESULT SavePreset(IZuVstEffect* effect, CallWatch* watch, const RenderOptions& o, zuvst_io::OutputFile* file,
                   std::string* error)
{
    IStream* stream = nullptr;
    HRESULT hr = ZuCreateMemoryStream(nullptr, 0, &stream);
    if (FAILED(hr)) return hr;
    hr = Watched(watch,
                 [&] { return o.bank ? effect->SaveBank(stream, nullptr) : effect->SaveProgram(stream, nullptr); });
    const void* data = nullptr;
    uint64_t size = 0;
    if (SUCCEEDED(hr)) hr = ZuMemoryStream_GetBytes(stream, &data, &size);
    if (SUCCEEDED(hr)) {
        std::string why;
        FILE* f = nullptr;
        if (!file->Open(o.save, &why) || !(f = fdopen(dup(file->Fd()), "wb")) ||
            std::fwrite(data, 1, size_t(size), f) != size_t(size) || std::fflush(f) != 0) {
            *error = why.empty() ? std::strerror(errno) : why;
            file->Abandon();
            hr = E_FAIL;
        }
        if (f) std::fclose(f);
    }
    stream->Release();
    return hr;
}

// Rate, block, type, preset, program, parameters; Start; the delay and tail asked after it.
HRESULT SetUp(IZuVstEffect* effect, CallWatch* watch, const RenderOptions& o, double rate, ZUSAMPLETYPE type,
              bool presets, std::string* what, int32_t* delay, int64_t* tail, std::vector<std::string>* warnings)
{
    // The order is rate, block size and sample type, then preset, program and parameters, then
    // Start. The delay and tail are asked only after Start.
    HRESULT hr;
    *what = "setting up the effect";
    if (FAILED(hr = Watched(watch, [&] { return effect->SetSampleRate(rate); }))) return hr;
    if (FAILED(hr = Watched(watch, [&] { return effect->SetBlockSize(o.block); }))) return hr;
    if (FAILED(hr = Watched(watch, [&] { return effect->SetSampleType(type); }))) return hr;
    if (presets && !o.load.empty()) {
        *what = "loading the preset " + o.load;
        if (FAILED(hr = LoadPreset(effect, watch, o))) return hr;
    }
    // A loaded bank already chose its program in LoadPreset, so SetProgram is skipped then.
    if (presets && o.program >= 0 && !(o.bank && !o.load.empty())) {
        *what = "choosing program " + std::to_string(o.program);
        if (FAILED(hr = Watched(watch, [&] { return effect->SetProgram(o.program); }))) return hr;
    }
    // presets is false for the caller's effects; their parameters stay as set.
    if (presets)
        for (const std::string& given : o.paramTexts) {
            std::string why;
            *what = "--param " + given;
            // A text the parameter code refuses (E_INVALIDARG) adds its reason to what; other
            // failures leave what as the parameter itself.
            if (FAILED(hr = ApplyParameterText(effect, given, &why, watch))) {
                if (hr == E_INVALIDARG) *what += ": " + why;
                return hr;
            }
        }
    if (presets)
        for (const auto& param : o.params) {
            *what = "setting parameter " + std::to_string(param.first);
            if (FAILED(hr = Watched(watch, [&] { return effect->SetParameter(param.first, param.second); }))) return hr;
        }
    *what = "starting the effect";
    if (FAILED(hr = Watched(watch, [&] { return effect->Start(FALSE); }))) return hr;
    int32_t d = 0;
    // A failed or negative answer counts as no delay.
    if (FAILED(Watched(watch, [&] { return effect->GetInitialDelay(&d); })) || d < 0) d = 0;
    *delay = d; // the caller refuses one past kMaxInitialDelay that it would compensate
    int64_t t = 0;
    // A reported tail is used when the tail option is on and the plug-in reports more than 1
    // frame, capped at kMaxReportedTailSeconds. Failing that, tailSeconds is used, and failing
    // both a warning is given. With neither option set, the tail is 0 without a warning.
    if (o.tail || o.tailSeconds >= 0) {
        int32_t reported = 0;
        if (o.tail && SUCCEEDED(Watched(watch, [&] { return effect->GetTailSize(&reported); })) && reported > 1) {
            t = reported;
            // Example of the cap: with kMaxReportedTailSeconds at 10 and a rate of 48000, a
            // reported tail is cut to 480000 frames.
            const int64_t most = int64_t(std::llround(kMaxReportedTailSeconds * rate));
            if (t > most) {
                warnings->push_back("the plug-in reports a tail of " + std::to_string(t) + " frames; cut to " +
                                    std::to_string(most) + " (" + std::to_string(int(kMaxReportedTailSeconds)) +
                                    " s; " + Opt(o, "--tail-seconds", "tail_seconds") + " sets a tail of its own)");
                t = most;
            }
        } else if (o.tailSeconds >= 0) {
            t = int64_t(std::llround(o.tailSeconds * rate)); // 1 means no tail
        } else {
            warnings->push_back("the plug-in reports no tail: nothing was added after the input (" +
                                Opt(o, "--tail-seconds", "tail_seconds") + " gives one)");
        }
    }
    *tail = t;
    return S_OK;
}

// VST 2's effFlagsIsSynth, as GetInfo passes the plug-in's flags on.
constexpr int32_t kInstrumentFlag = 0x100;

// The MIDI of a render (a file's messages or the caller's) and its end in seconds.
bool ReadMidi(const RenderOptions& o, std::vector<MidiMessage>* messages, double* seconds, std::string* error)
{
    // A MIDI file and messages together are refused rather than merged.
    if (!o.midi.empty() && !o.midiMessages.empty()) {
        *error = "a MIDI file and MIDI messages given together: choose one";
        return false;
    }
    if (!o.midi.empty()) return ReadMidiFile(o.midi, messages, seconds, error);
    *messages = o.midiMessages;
    *seconds = 0;
    // The MIDI's end is the latest finite message time; with no messages it stays 0.
    for (const MidiMessage& m : *messages)
        if (std::isfinite(m.seconds)) *seconds = std::max(*seconds, m.seconds);
    return true;
}

// Without audio input: the frames at rate, and the tail (2 s unless the options choose one), or exactly
// the seconds the options give (no tail then).
int64_t MidiAloneFrames(RenderOptions* o, double midiSeconds, double rate)
{
    // An explicit length wins and turns off any tail, so the output is exactly that long.
    if (o->seconds >= 0) {
        o->tail = false;
        o->tailSeconds = -1;
        return int64_t(std::llround(o->seconds * rate));
    }
    // Without a tail choice, 2 s follow the MIDI. Example: MIDI ending at 3.2 s at 48000 Hz gives
    // ceil(153600) = 153600 frames, then a 96000-frame tail.
    if (!o->tail && o->tailSeconds < 0) o->tailSeconds = 2;
    return int64_t(std::ceil(midiSeconds * rate));
}

// The MIDI side of a render, for the file and the memory forms alike.
struct MidiPart {
    bool given = false;
    std::string name; // the file, or "the MIDI messages"
    std::vector<MidiMessage> messages;
    double seconds = 0; // the MIDI's end
    EventQueue queue;
    IZuVstEffect2* taker = nullptr; // the effect's extension that takes the events
    CallWatch* watch = nullptr;

    // Releases the IZuVstEffect2 reference that Prepare obtained, under the same watch.
    ~MidiPart()
    {
        if (taker) Watched(watch, [&] { return taker->Release(); });
    }
    // The options' MIDI read and checked.
    bool Read(const RenderOptions& o, std::string* error)
    {
        given = !o.midi.empty() || !o.midiMessages.empty();
        name = o.midi.empty() ? "the MIDI messages" : o.midi;
        // Without MIDI this succeeds without reading anything.
        return !given || ReadMidi(o, &messages, &seconds, error);
    }
    // Once the effect is known: an effect is not fed silence for want of audio; the events at the plug-in's
    // rate go with the stream's blocks through the effect's extension.
    bool Prepare(IZuVstEffect* effect, CallWatch* callWatch, const ZUVSTEFFECTINFO& info, bool audioIn, double rate,
                 Stream* s, std::string* error)
    {
        // Only instruments may run on MIDI alone; an effect with main inputs needs an audio input.
        const int32_t main = std::min(std::max(info.numInputs, 0), std::max(info.numOutputs, 0));
        if (!audioIn && main > 0 && !(info.flags & kInstrumentFlag)) {
            *error = "the plug-in takes audio (" + std::to_string(main) +
                     " main input(s)) and is no instrument: give an audio input with the MIDI";
            return false;
        }
        // Set places the messages in frames at the plug-in's rate. With no events, the extension
        // is not needed, and Stream::events stays null.
        if (!queue.Set(messages, rate, error)) return false;
        if (queue.Empty()) return true;
        watch = callWatch;
        // The extension is asked under the watch; the reference it gives is kept in taker until
        // the destructor.
        const HRESULT hr = Watched(
            watch, [&] { return effect->QueryInterface(IID_IZuVstEffect2, reinterpret_cast<void**>(&taker)); });
        if (FAILED(hr) || !taker) {
            taker = nullptr;
            *error = "the effect takes no MIDI events (it answers no IZuVstEffect2); status " + StatusText(hr);
            return false;
        }
        // Wires the queue into the stream's blocks and the extension into Chain::Call.
        s->events = &queue;
        s->chain->effect2 = taker;
        return true;
    }
    std::string Events() const { return std::to_string(queue.Size()) + " MIDI event(s)"; }
    // The warning for events past the output's end, "" when none.
    std::string Unsent() const
    {
        // Left counts queued events that no block reached.
        return queue.Left()
                   ? std::to_string(queue.Left()) + " MIDI event(s) fall after the output's end and were not sent"
                   : std::string();
    }
};

std::string RateText(double r)
{
    char t[32];
    // %g prints 44100 as "44100 Hz" and 22050.5 as "22050.5 Hz".
    std::snprintf(t, sizeof(t), "%g Hz", r);
    return t;
}

// Where the plug-in faulted, for the words of the failure ("" when it did not).
std::string FaultWords(const Stream& s)
{
    if (s.faultFrom < 0) return {};
    return " in the block of frames " + std::to_string(s.faultFrom) + " to " +
           std::to_string(s.faultFrom + s.faultFrames - 1) + (s.runRate != s.inRate ? " (at the plug-in's rate)" : "");
}

// What a user needs to know of a finished stream: samples an integer output could not hold (count and peak),
// NaN or infinity in the input or the output.
void StreamWarnings(const Stream& s, const std::string& input, const std::string& output,
                    std::vector<std::string>* warnings)
{
    const std::string in = input.empty() ? "the input" : input, out = output.empty() ? "the output" : output;
    // With rails, a count at full scale cannot tell clipping from a sample exactly at the limit,
    // so the words say both.
    if (s.clipped > 0 && s.rails) {
        warnings->push_back(out + ": " + std::to_string(s.clipped) + " sample(s) at full scale, clipped or just at " +
                            "the limit (sample type " + std::to_string(s.type) +
                            " cannot tell; 32 shows the peak): lower the level, or write a float format");
    } else if (s.clipped > 0) {
        char peak[64];
        // dBFS is 20·log10(peak): a peak of 1.5 shows as +3.5 dBFS.
        std::snprintf(peak, sizeof(peak), "peak %.3f, %+.1f dBFS", s.peak, 20 * std::log10(s.peak));
        warnings->push_back(out + ": " + std::to_string(s.clipped) + " sample(s) clipped (" + peak +
                            "): lower the level, or write a float format");
    }
    if (s.nonFiniteIn > 0)
        warnings->push_back(in + ": " + std::to_string(s.nonFiniteIn) + " input sample(s) are NaN or infinite");
    if (s.nonFiniteOut > 0)
        warnings->push_back(out + ": the plug-in gave " + std::to_string(s.nonFiniteOut) +
                            " sample(s) that are NaN or infinite");
}

// Appends delay, tail and rates to the channel text, noting the delay as compensated or kept and
// the rates only where they differ from the input's.
std::string Describe(const Stream& s, const RenderOptions& o, int32_t delay)
{
    std::string t = s.plan.text;
    if (delay > 0)
        t += o.compensate ? "; delay " + std::to_string(delay) + " compensated"
                          : "; delay " + std::to_string(delay) + " kept";
    if (s.tail > 0) t += "; tail " + std::to_string(s.tail);
    if (s.runRate != s.inRate) t += "; plug-in at " + RateText(s.runRate);
    if (s.outRate != s.inRate) t += "; output at " + RateText(s.outRate);
    return t;
}

} // namespace

// Creates the effect by path and unique id under the watch. ZU_S_NOTCONFIGURED is a success code
// for a shell plug-in, so the created effect is released before the refusal.
IZuVstEffect* LoadWatched(IZuVstEffectFactory* factory, CallWatch* watch, const RenderOptions& o,
                          const std::atomic<bool>* cancel, RenderResult* r)
{
    IZuVstEffect* effect = nullptr;
    const HRESULT hr = Watched(watch, [&] {
        return factory->CreateEffect(Widen(o.plugin).c_str(), o.uniqueId, IID_IZuVstEffect,
                                     reinterpret_cast<void**>(&effect));
    });
    if (FAILED(hr)) {
        Classify(r, watch, cancel, hr, "loading", o.plugin);
        return nullptr;
    }
    if (hr == ZU_S_NOTCONFIGURED) {
        Watched(watch, [&] { return effect->Release(); });
        Refuse(r, "loading", o.plugin,
               "it is a shell plug-in: choose a sub-plug-in with --unique-id (zuvst shell lists them)");
        return nullptr;
    }
    return effect;
}

namespace {

// The caller's effect's program into a further instance of it, which the caller did not set up.
HRESULT CopyProgram(IZuVstEffect* from, IZuVstEffect* to, CallWatch* watch)
{
    IStream* stream = nullptr;
    HRESULT hr = ZuCreateMemoryStream(nullptr, 0, &stream);
    if (FAILED(hr)) return hr;
    if (SUCCEEDED(hr = Watched(watch, [&] { return from->SaveProgram(stream, nullptr); })) &&
        SUCCEEDED(hr = stream->Seek(0, ZU_STREAM_SEEK_SET, nullptr)))
        hr = Watched(watch, [&] { return to->LoadProgram(stream); });
    stream->Release();
    return hr;
}

// Loads each link's plug-in (or takes the caller's effects, given[k] for link k, set up by the caller) and
// the further instances its channel policy runs, and plans the chain's channels over the file's: the
// stream's plan maps the file to the first link and the last link to the output. False with *r filled.
bool BuildChain(Chain* chain, const std::vector<IZuVstEffectFactory*>& factories, const std::vector<uint32_t>& pids,
                const std::vector<IZuVstEffect*>& given, const MoreInstances& more, const RenderOptions& o, Stream* s,
                const std::atomic<bool>* cancel, const std::string& shown, RenderResult* r, ZUVSTEFFECTINFO* info0)
{
    const size_t count = 1 + o.then.size();
    CallWatch* watch = s->watch;
    chain->watch = watch;
    chain->links.resize(count);
    s->chain = chain;
    int32_t channels = s->fileChannels;
    ChannelPlan firstRules, lastRules;
    for (size_t k = 0; k < count; ++k) {
        Link& l = chain->links[k];
        l.o = LinkOptions(o, k);
        if (!factories.empty()) l.factory = factories[std::min(k, factories.size() - 1)];
        if (!pids.empty()) l.pid = pids[std::min(k, pids.size() - 1)];
        if (more) l.more = &more;
        chain->Use(l);
        l.instances.resize(1);
        // The caller's effect for link k is used as given; a link without one needs a factory.
        if (k < given.size()) {
            l.instances[0].effect = given[k];
            l.instances[0].owned = false;
        } else if (!l.factory || !(l.instances[0].effect = LoadWatched(l.factory, watch, l.o, cancel, r))) {
            if (!l.factory) Refuse(r, "loading", l.o.plugin, "no factory to load it from");
            r->link = int32_t(k);
            return false;
        }
        ZUVSTEFFECTINFO info {};
        if (const HRESULT hr = Watched(watch, [&] { return l.instances[0].effect->GetInfo(&info); }); FAILED(hr)) {
            Classify(r, watch, cancel, hr, "reading the information of",
                     l.o.plugin.empty() ? "the plug-in" : l.o.plugin);
            r->link = int32_t(k);
            return false;
        }
        if (k == 0) *info0 = info;
        ChannelPlan rules;
        // The sidechain goes only to the first link; later links plan over what the link before
        // passes on.
        const std::string error = PlanLink(&l, info, channels, k == 0 ? s->sideChannels : 0, k == 0, &rules);
        if (!error.empty()) {
            Refuse(r, "processing", shown, count > 1 ? l.o.plugin + ": " + error : error);
            return false;
        }
        // Further instances come from the more callback when there is no factory; with neither,
        // the policy is refused; with a factory they are loaded again. r->link is set first so a
        // failure names the link, and reset to -1 after each success.
        for (size_t i = 1; i < l.instances.size(); ++i) {
            if (!l.factory && l.more) {
                r->link = int32_t(k);
                if (const HRESULT hr = (*l.more)(k, &l.instances[i].effect); FAILED(hr) || !l.instances[i].effect) {
                    l.instances[i].effect = nullptr;
                    Classify(r, watch, cancel, FAILED(hr) ? hr : E_POINTER, "loading another instance of",
                             l.o.plugin.empty() ? "the plug-in" : l.o.plugin);
                    return false;
                }
            } else if (!l.factory) {
                Refuse(r, "processing", shown,
                       Opt(o, "--channels ", "channels=") + l.policy +
                           " runs the plug-in once per channel or pair, which needs a way to load it again; mix "
                           "runs it once");
                return false;
            } else {
                r->link = int32_t(k);
                if (!(l.instances[i].effect = LoadWatched(l.factory, watch, l.o, cancel, r))) return false;
            }
            // When instance 0 is the caller's, its program is copied into each new instance. Owned
            // instances get their settings from the options in SetUp instead.
            if (const HRESULT hr = l.instances[0].owned
                                       ? S_OK
                                       : CopyProgram(l.instances[0].effect, l.instances[i].effect, watch);
                FAILED(hr)) {
                Classify(r, watch, cancel, hr, "copying the program of",
                         l.o.plugin.empty() ? "the plug-in" : l.o.plugin);
                return false;
            }
            r->link = -1;
        }
        if (k == 0) firstRules = rules;
        lastRules = rules;
        // The next link plans over the channels this link passes on.
        channels = int32_t(l.pick.size());
    }
    const Link &head = chain->links.front(), &tail = chain->links.back();
    // A lone link under the rules gives the stream the rules' plan as it is, including its text
    // and dropped outputs.
    if (count == 1 && head.policy.empty()) {
        s->plan = firstRules;
    } else {
        ChannelPlan& p = s->plan;
        // Otherwise the stream maps the file to the first link's inputs (by the rules, or one to
        // one under a policy). It writes the last link's pick, and flags drops only where the last
        // link follows the rules.
        p.inputFrom = head.policy.empty() ? firstRules.inputFrom : Identity(s->fileChannels);
        p.outFrom = tail.pick;
        p.outChannels = int32_t(tail.pick.size());
        p.dropped = tail.policy.empty() ? lastRules.dropped : std::vector<bool>(size_t(tail.rawWidth), false);
        p.text.clear();
        for (size_t k = 0; k < count; ++k)
            p.text += (k ? "; " : "") + (count > 1 ? "link " + std::to_string(k + 1) + " " : std::string()) +
                      chain->links[k].text;
    }
    // The stream then treats the whole chain as one plug-in of these widths.
    s->pluginIn = head.inWidth;
    s->pluginOut = tail.rawWidth;
    return true;
}

// Every instance set up and started (presets, program and parameters on those of ours); the chain's delay
// and tail, each link's largest summed. False with *r filled (the failure names the link's plug-in, or
// nothing when name is false).
bool SetUpChain(Chain* chain, double rate, ZUSAMPLETYPE type, int32_t block, bool name, int32_t* delay, int64_t* tail,
                RenderResult* r, const std::atomic<bool>* cancel)
{
    int64_t d = 0, t = 0;
    std::vector<std::string> again; // an instance past the first says what the first said
    for (Link& l : chain->links) {
        chain->Use(l);
        // r->link is this link's index, so a failing SetUp names it; it is reset to -1 once all
        // are set up.
        r->link = int32_t(&l - chain->links.data());
        for (size_t k = 0; k < l.instances.size(); ++k) {
            Instance& i = l.instances[k];
            std::string what;
            int32_t id = 0;
            int64_t it = 0;
            if (const HRESULT hr = SetUp(i.effect, chain->watch, l.o, rate, type, i.owned, &what, &id, &it,
                                         k ? &again : &r->warnings);
                FAILED(hr)) {
                Classify(r, chain->watch, cancel, hr, what, name ? l.o.plugin : std::string());
                return false;
            }
            l.delay = std::max(l.delay, id);
            l.tail = std::max(l.tail, it);
        }
        d += l.delay;
        t += l.tail;
    }
    r->link = -1;
    *delay = int32_t(std::min<int64_t>(d, INT32_MAX));
    *tail = t;
    // Prepare runs last, because buffer sizes need every instance's pin and pout and the chosen
    // type.
    chain->Prepare(type, block);
    return true;
}

void StopChain(Chain* chain)
{
    for (Link& l : chain->links) {
        chain->Use(l);
        // Stop results are not checked; each instance is stopped in turn.
        for (Instance& i : l.instances) Watched(chain->watch, [&] { return i.effect->Stop(FALSE); });
    }
}

// The chain's plug-ins for the summary: "NAME (2 in, 2 out)", then the next.
std::string ChainNames(Chain* chain)
{
    std::string t;
    for (Link& l : chain->links) {
        chain->Use(l);
        char16_t name[64] = {};
        const Instance& i = l.instances[0];
        Watched(chain->watch, [&] { return i.effect->GetEffectName(name, 64); });
        t += (t.empty() ? "" : " then ") + Narrow(name) + " (" + std::to_string(i.pin) + " in, " +
             std::to_string(i.pout) + " out" +
             (l.instances.size() > 1 ? ", " + std::to_string(l.instances.size()) + " instances" : std::string()) + ")";
    }
    return t;
}

// Fresh effects of the factories (presets, program and parameters from the options), or the caller's
// effect as the caller set it up (a lone plug-in).
RenderResult RenderCore(const std::vector<IZuVstEffectFactory*>& factories, const std::vector<uint32_t>& pids,
                        IZuVstEffect* given, CallWatch* watch, const RenderOptions& options, const std::string& input,
                        const std::string& output, const RenderProgress& progress, const std::atomic<bool>* cancel,
                        const std::function<bool(std::string*)>& beforeCommit)
{
    RenderResult r;
    RenderOptions o = options; // MIDI alone sets its length and tail
    // Every call of this thread into the server under the library's deadline, restored on the way out.
    struct Limit {
        // Restores the thread's earlier limit on every return path.
        uint32_t saved = GetCallTimeLimit();
        explicit Limit(uint32_t ms) { SetCallTimeLimit(ms); }
        ~Limit() { SetCallTimeLimit(saved); }
    } limit {o.timeoutMs};
    std::string error;
    const bool audioIn = !input.empty();
    MidiPart midi;
    if (!midi.Read(o, &error)) {
        Refuse(&r, "reading", midi.name, error);
        return r;
    }
    if (!audioIn && !midi.given) {
        Refuse(&r, "processing", "", "no input: name an audio file, or MIDI");
        return r;
    }
    InputFile in;
    if (audioIn && !in.Open(input, &error)) {
        Refuse(&r, "reading", input, error);
        return r;
    }
    // MIDI alone runs over silence at o.rate or 48000 Hz, for the length MidiAloneFrames gives.
    if (!audioIn) { // silence for the plug-in's inputs, at its rate, as long as the MIDI and its tail
        in.info.samplerate = int32_t(o.rate > 0 ? o.rate : 48000);
        in.info.frames = MidiAloneFrames(&o, midi.seconds, o.rate > 0 ? o.rate : 48000);
        in.info.seekable = 1; // a known length
    }
    const std::string shown = audioIn ? input : midi.name; // the input named in messages
    // A shortness found on opening is refused unless accepted. Another check after the run catches
    // a file that ends before its header's count.
    if (const std::string cut = in.CutShort(); !cut.empty()) {
        if (!o.acceptTruncated) {
            Refuse(&r, "reading", input,
                   cut + " (" + Opt(o, "--accept-truncated", "accept_truncated=True") + " processes what is there)");
            return r;
        }
        r.warnings.push_back(input + ": " + cut + "; processed as far as it goes");
    }
    InputFile side;
    if (!o.sidechain.empty() && !side.Open(o.sidechain, &error)) {
        Refuse(&r, "reading the sidechain", o.sidechain, error);
        return r;
    }
    // The sidechain is read frame for frame with the main file, so their rates must match.
    if (!o.sidechain.empty() && side.info.samplerate != in.info.samplerate) {
        Refuse(&r, "reading the sidechain", o.sidechain, "its sample rate is not that of " + input);
        return r;
    }
    const double inRate = audioIn ? in.info.samplerate : o.rate > 0 ? o.rate : 48000;
    const double runRate = o.rate > 0 ? o.rate : inRate;
    double outRate = o.outRate > 0 ? o.outRate : inRate;
    // Negative rate options are refused as well, since only positive values count as set.
    if (!RateInRange(runRate) || !RateInRange(outRate) || o.rate < 0 || o.outRate < 0) {
        Refuse(&r, "processing", shown,
               "the rate " + RateText(!RateInRange(runRate) ? runRate : outRate) +
                   " is out of range (8000 to 384000 Hz)");
        return r;
    }
    // Blocks are 1 to 65536 frames; Chain and Stream buffers are sized by it.
    if (o.block <= 0 || o.block > 1 << 16) {
        Refuse(&r, "processing", shown, "the block size " + std::to_string(o.block) + " is out of range (1 to 65536)");
        return r;
    }
    const int64_t announced = in.AnnouncedFrames(); // -1: a stream that does not say
    // A stream that does not announce its length gives 0 here, so the progress total starts from
    // tail and skip.
    r.inputFrames = std::max<int64_t>(announced, 0);
    r.audioSeconds = double(r.inputFrames) / inRate;

    HRESULT hr = S_OK;
    Stream s;
    s.watch = watch;
    s.cancel = cancel;
    s.fileChannels = in.info.channels;
    s.sideChannels = side.file ? side.info.channels : 0;
    Chain chain;
    ZUVSTEFFECTINFO info {};
    if (!BuildChain(&chain, factories, pids, given ? std::vector<IZuVstEffect*> {given} : std::vector<IZuVstEffect*> {},
                    {}, o, &s, cancel, shown, &r, &info))
        return r;
    IZuVstEffect* effect = chain.links[0].instances[0].effect;
    // Events reach only one instance, so a first link split by a policy cannot take MIDI.
    if (midi.given && chain.links[0].instances.size() > 1) {
        Refuse(&r, "processing", shown, "MIDI goes to one plug-in: the first link runs several instances");
        return r;
    }
    if (!midi.Prepare(effect, watch, info, audioIn, runRate, &s, &error)) {
        Refuse(&r, "processing", shown, error);
        return r;
    }

    // The output's format: from --format or the name; its limits met or named.
    std::string word = o.format;
    if (word.empty()) {
        const size_t slash = output.rfind('/'), dot = output.rfind('.');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
            word = output.substr(dot + 1);
        else if (output == "-")
            word = "au";
    }
    int32_t impliedSub = 0;
    int32_t major = word.empty() ? 0 : MajorFormatFor(word, &impliedSub);
    // With no word, the input's own major format is used, or WAV for MIDI alone.
    if (word.empty()) // a name without one (/dev/null): the input's, WAV for MIDI alone
        major = audioIn ? in.info.format & SF_FORMAT_TYPEMASK : SF_FORMAT_WAV;
    if (!major) {
        Refuse(&r, "writing", output,
               "no audio format of that name" + (word.empty() ? std::string() : " (." + word + ")") +
                   ": name one with --format");
        return r;
    }
    if (major == SF_FORMAT_MPEG && s.plan.outChannels > 2) {
        Refuse(&r, "writing", output,
               "MP3 holds at most 2 channels and the output would have " + std::to_string(s.plan.outChannels) +
                   ": choose with --out-channels");
        return r;
    }
    int32_t format = ChooseFormat(major, impliedSub, in.info.format, s.plan.outChannels, int32_t(outRate));
    if (!format) {
        Refuse(&r, "writing", output,
               word + " cannot hold " + std::to_string(s.plan.outChannels) + " channel(s) at " + RateText(outRate));
        return r;
    }
    // When the format cannot store the rate, or the rate is fractional, an explicit output rate is
    // refused. Otherwise the output is resampled to the nearest rate the format stores.
    const int32_t storable = RateForFormat(format, int32_t(outRate));
    if (storable != int32_t(outRate) || outRate != std::floor(outRate)) {
        if (o.outRate > 0) {
            Refuse(&r, "writing", output,
                   word + " cannot store " + RateText(outRate) +
                       ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS ? " (Opus takes 8, 12, 16, 24 or 48 kHz)"
                                                                       : " (MP3 takes up to 48 kHz)"));
            return r;
        }
        outRate = storable;
    }
    const ZUSAMPLETYPE type = o.sampleType ? ZUSAMPLETYPE(o.sampleType) : ZUSAMPLETYPE(SampleTypeForFormat(format));

    int32_t delay = 0;
    int64_t tail = 0;
    if (!SetUpChain(&chain, runRate, type, o.block, true, &delay, &tail, &r, cancel)) return r;
    // This checks the delay from SetUp before any audio is written; Run checks again after the
    // first block.
    if (o.compensate && delay > kMaxInitialDelay) {
        Refuse(&r, "processing", shown, DelayTooLarge(delay, o.pythonWords));
        return r;
    }
    r.delay = delay;
    // A WAV whose data would pass 4 GiB is written as RF64 (1% of room for inputs whose length is an estimate).
    if (major == SF_FORMAT_WAV) {
        const int32_t sub = format & SF_FORMAT_SUBMASK;
        const double width = sub == SF_FORMAT_PCM_16                                ? 2
                             : sub == SF_FORMAT_PCM_24                              ? 3
                             : sub == SF_FORMAT_DOUBLE                              ? 8
                             : (sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_S8) ? 1
                                                                                    : 4;
        const double frames = (double(r.inputFrames) * runRate / inRate + double(tail)) * outRate / runRate;
        if (frames * width * s.plan.outChannels * 1.01 + 1e6 > 4294967295.0) format = SF_FORMAT_RF64 | sub;
    }

    if (const std::string problem = EncodingProblem(o.encoding, format, int32_t(outRate), s.plan.outChannels,
                                                    o.pythonWords);
        !problem.empty()) {
        Refuse(&r, "writing", output, problem);
        return r;
    }
    SF_INFO outInfo {};
    outInfo.channels = s.plan.outChannels;
    outInfo.samplerate = int32_t(outRate);
    outInfo.format = format;
    OutputFile out;
    if (!out.Open(output, input, &outInfo, &error)) {
        Refuse(&r, "writing", output, error,
               error.find("[disk full]") != std::string::npos ? Outcome::DiskFull : Outcome::Failed);
        return r;
    }
    if (audioIn) CopyMetadata(in.file, out.File());
    ApplyEncoding(out.File(), o.encoding, format, int32_t(outRate), s.plan.outChannels);
    out.SetDither(DitherBits(o.encoding, format, SourceBits(type)));
    s.inRate = inRate;
    s.runRate = runRate;
    s.outRate = outRate;
    s.block = o.block;
    s.type = type;
    s.skip = o.compensate ? delay : 0;
    s.compensate = o.compensate;
    s.pythonWords = o.pythonWords;
    s.delay = delay;
    s.tail = tail;
    s.estimate = r.inputFrames;
    // Thresholds for the integer subformats. With 16 bits the step is 2^-15; x × 32768 rounds past
    // 32767 when x > 1 - 2^-16, which is clipHigh. Likewise clipLow is -1 - 2^-16.
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32: {
        // libsndfile writes round(x * 2^(n-1)), clipped to the n-bit range.
        const int bits = int(ZuAudio_BytesFromSampleType(ZUSAMPLETYPE(SampleTypeForFormat(format)))) * 8;
        const double step = std::ldexp(1.0, -(bits - 1));
        s.integerOutput = true;
        s.clipHigh = 1 - step / 2;
        s.clipLow = -1 - step / 2;
        break;
    }
    default: break;
    }
    s.progress = progress;
    int64_t silenceLeft = in.info.frames;
    // The lambdas capture locals by reference; Run is called in this scope, so they stay valid.
    s.readMain = [&](double* buf, int64_t frames) {
        if (audioIn) return int64_t(sf_readf_double(in.file, buf, frames));
        // MIDI alone counts frames down without filling buf; Run fills the block with silence
        // after Map.
        const int64_t n = std::min(frames, silenceLeft); // no channels: nothing to write
        silenceLeft -= n;
        return n;
    };
    s.readSide = [&](double* buf, int64_t frames) { return int64_t(sf_readf_double(side.file, buf, frames)); };
    bool diskFull = false;
    std::string writeError;
    s.write = [&](const double* samples, int64_t frames) { return out.Write(samples, frames, &writeError, &diskFull); };
    // Failure words in order: cancellation, a write error (disk full kept apart), a why from the
    // stream, else the status. A processing failure names the failing link's plug-in.
    if (!s.Run()) {
        if (s.cancelled) {
            Refuse(&r, "processing", shown, "cancelled", Outcome::Cancelled);
        } else if (!writeError.empty()) {
            Refuse(&r, "writing", output, writeError, diskFull ? Outcome::DiskFull : Outcome::Failed);
        } else if (!s.why.empty()) {
            Refuse(&r, "processing", shown, s.why);
        } else {
            if (s.failedAt == "processing") r.link = int32_t(chain.failed);
            Classify(&r, watch, cancel, s.status,
                     s.failedAt == "processing" ? "processing with " + chain.links[chain.failed].o.plugin : s.failedAt,
                     shown, FaultWords(s));
        }
        return r;
    }
    // The file ended before its header's count while being read; this is refused unless truncation
    // is accepted.
    if (announced >= 0 && s.inputFrames < announced) {
        const std::string cut = "the file ends after " + std::to_string(s.inputFrames) + " of the " +
                                std::to_string(announced) + " frames its header announces";
        if (!o.acceptTruncated) {
            Refuse(&r, "reading", input,
                   cut + " (" + Opt(o, "--accept-truncated", "accept_truncated=True") + " keeps what is there)");
            return r;
        }
        r.warnings.push_back(input + ": " + cut + "; processed as far as it goes");
    }
    // Effects are stopped before presets are saved.
    StopChain(&chain);
    // Presets go to their own output files, which are committed only after the audio.
    std::vector<zuvst_io::OutputFile> presets(chain.links.size());
    for (size_t k = 0; k < chain.links.size(); ++k) {
        const Link& l = chain.links[k];
        chain.Use(l);
        if (!l.o.save.empty() && FAILED(hr = SavePreset(l.instances[0].effect, watch, l.o, &presets[k], &writeError))) {
            if (!writeError.empty()) {
                Refuse(&r, "writing the preset", l.o.save, writeError);
                return r;
            }
            Classify(&r, watch, cancel, hr, "saving the preset", l.o.save);
            return r;
        }
    }
    // A last check of the caller's, run before anything takes its place; its refusal leaves no
    // output.
    if (beforeCommit && !beforeCommit(&writeError)) {
        Refuse(&r, "finishing", output, writeError);
        return r;
    }
    // Everything is written: only now do the files take their places.
    if (!out.Commit(&writeError, &diskFull)) {
        Refuse(&r, "writing", output, writeError, diskFull ? Outcome::DiskFull : Outcome::Failed);
        return r;
    }
    for (size_t k = 0; k < chain.links.size(); ++k)
        if (!chain.links[k].o.save.empty() && !presets[k].Commit(&writeError)) {
            Refuse(&r, "writing the preset", chain.links[k].o.save, writeError);
            return r;
        }
    if (!midi.Unsent().empty()) r.warnings.push_back(output + ": " + midi.Unsent());
    if (s.droppedSignal)
        r.warnings.push_back(output + ": plug-in outputs that carried signal were dropped (keep them with " +
                             Opt(o, "--out-channels ", "out_channels=") + std::to_string(s.pluginOut) + ")");
    StreamWarnings(s, shown, output, &r.warnings);
    const std::string names = ChainNames(&chain);
    // The summary names the major format by libsndfile's name; a WAV request is named WAV, and a
    // missing name falls back to the word.
    SF_FORMAT_INFO fi {};
    fi.format = format & SF_FORMAT_TYPEMASK;
    sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof(fi));
    r.outcome = Outcome::Ok;
    r.status = S_OK;
    r.delay = s.delay;
    r.inputFrames = s.inputFrames;
    r.audioSeconds = double(s.inputFrames) / inRate;
    r.outputFrames = s.written;
    r.summary = (audioIn ? input + ": " + std::to_string(s.inputFrames) + " frames of " +
                               std::to_string(s.fileChannels) + " channel(s) at " + RateText(inRate)
                         : midi.name + ": " + midi.Events()) +
                (audioIn && midi.given ? " with " + midi.Events() : std::string()) + " through " + names + " into " +
                output + ": " + std::to_string(s.plan.outChannels) + " channel(s), " + std::to_string(s.written) +
                " frames at " + RateText(outRate) + ", " +
                (major == SF_FORMAT_WAV ? "WAV"
                 : fi.name              ? fi.name
                                        : word) +
                ", sample type " + std::to_string(type) + "; " + Describe(s, o, s.delay);
    return r;
}

} // namespace

// The user-facing words for the --channels policies that PlanLink carries out.
const char kChannelPolicyHelp[] =
    "auto: the rules when they keep the channel count (a mono file feeds a stereo pair; fewer channels than "
    "main inputs go in order), else each for a plug-in of one main input, pairs for one of two, mix for "
    "more; each: one instance per channel, its state kept through the file; pairs: one instance per pair "
    "(1+2, 3+4, ...), an odd last channel alone as a mono file (it feeds both inputs, output 1 kept); mix: "
    "channel c goes into main input c mod M (counted from 0), each input the mean of the channels it takes "
    "(fewer channels than inputs: input i repeats channel i mod C), and channel c comes back from output c "
    "mod M (5.1 through a stereo plug-in: left = (L+C+Ls)/3, right = (R+LFE+Rs)/3, back as L R L R L R); in a "
    "chain each link by its own plug-in";

// Link k's options: then is cleared, and out-channels are kept only for the last link. Later links
// take plug-in, id, parameters, program and presets from then[k-1], keep the rest (rates, block,
// policy, compensation) and lose the inputs that belong to the first link.
RenderOptions LinkOptions(const RenderOptions& o, size_t k)
{
    RenderOptions l = o;
    l.then.clear();
    if (k != o.then.size()) l.outChannels = 0; // the output's channels are the last link's
    if (k == 0) return l;
    const RenderOptions& t = o.then[k - 1];
    l.plugin = t.plugin;
    l.uniqueId = t.uniqueId;
    l.params = t.params;
    l.paramTexts = t.paramTexts;
    l.program = t.program;
    l.load = t.load;
    l.save = t.save;
    l.bank = t.bank;
    l.inChannels.clear(); // the file's channels, the sidechain and MIDI go to the first link
    l.sidechain.clear();
    l.midi.clear();
    l.midiMessages.clear();
    return l;
}

RenderResult RenderFileWatched(const std::vector<IZuVstEffectFactory*>& factories,
                               const std::vector<uint32_t>& serverPids, CallWatch* watch, const RenderOptions& options,
                               const std::string& input, const std::string& output, const RenderProgress& progress,
                               const std::atomic<bool>* cancel)
{
    // Uses the caller's watch and no commit hook.
    return RenderCore(factories, serverPids, nullptr, watch, options, input, output, progress, cancel, {});
}

RenderResult RenderFile(IZuVstEffectFactory* factory, uint32_t serverPid, const RenderOptions& options,
                        const std::string& input, const std::string& output, const RenderProgress& progress,
                        const std::atomic<bool>* cancel)
{
    // A lone plug-in is a chain of one.
    return RenderChainFile({factory}, {serverPid}, options, input, output, progress, cancel);
}

RenderResult RenderChainFile(const std::vector<IZuVstEffectFactory*>& factories,
                             const std::vector<uint32_t>& serverPids, const RenderOptions& options,
                             const std::string& input, const std::string& output, const RenderProgress& progress,
                             const std::atomic<bool>* cancel)
{
    try {
        // The watch starts on the first server; Chain::Use moves it between links.
        CallWatch watch(options.timeoutMs, cancel);
        watch.SetServer(serverPids.empty() ? 0 : serverPids[0]);
        return RenderCore(factories, serverPids, nullptr, &watch, options, input, output, progress, cancel, {});
    } catch (...) {
        RenderResult r;
        r.status = E_OUTOFMEMORY;
        Refuse(&r, "processing", input, "out of memory");
        return r;
    }
}

RenderResult RenderEffectFile(IZuVstEffect* effect, uint32_t serverPid, const RenderOptions& options,
                              const std::string& input, const std::string& output, const RenderProgress& progress,
                              const std::atomic<bool>* cancel, const std::function<bool(std::string*)>& beforeCommit)
{
    try {
        CallWatch watch(options.timeoutMs, cancel);
        watch.SetServer(serverPid);
        // The caller's effect as link 0; no factory, so a policy that needs more instances is
        // refused in BuildChain.
        return RenderCore({}, {serverPid}, effect, &watch, options, input, output, progress, cancel, beforeCommit);
    } catch (...) {
        RenderResult r;
        r.status = E_OUTOFMEMORY;
        Refuse(&r, "processing", input, "out of memory");
        return r;
    }
}

RenderResult RenderAudio(IZuVstEffect* effect, const RenderOptions& options, const Audio& input, const Audio* sidechain,
                         Audio* output, const std::atomic<bool>* cancel)
{
    return RenderChainAudio({effect}, {}, options, input, sidechain, output, cancel);
}

RenderResult RenderChainAudio(const std::vector<IZuVstEffect*>& effects, const MoreInstances& more,
                              const RenderOptions& options, const Audio& input, const Audio* sidechain, Audio* output,
                              const std::atomic<bool>* cancel)
{
    RenderResult r;
    try {
        RenderOptions o = options; // MIDI alone sets its length and tail
        // then is grown so that each effect has a link; a count that still differs is refused
        // below.
        if (o.then.size() + 1 < effects.size()) o.then.resize(effects.size() - 1);
        const bool midiGiven = !o.midi.empty() || !o.midiMessages.empty();
        const bool audioIn = input.channels > 0;
        if (effects.size() != o.then.size() + 1 || std::count(effects.begin(), effects.end(), nullptr) || !output ||
            input.channels < 0 || (!audioIn && !midiGiven) || input.rate <= 0) {
            r.status = E_INVALIDARG;
            r.message = "no effect, no output or no input audio";
            return r;
        }
        const double runRate = o.rate > 0 ? o.rate : input.rate;
        // Without audio, the input rate is the run rate; input.rate is still checked for range
        // below.
        const double inRate = audioIn ? input.rate : runRate;
        const double outRate = o.outRate > 0 ? o.outRate : inRate;
        if (!RateInRange(runRate) || !RateInRange(outRate) || !RateInRange(input.rate)) {
            r.status = E_INVALIDARG;
            r.message = "a rate is out of range (8000 to 384000 Hz)";
            return r;
        }
        if (o.block <= 0 || o.block > 1 << 16) {
            r.status = E_INVALIDARG;
            r.message = "the block size is out of range (1 to 65536)";
            return r;
        }
        MidiPart midi;
        std::string error;
        if (!midi.Read(o, &error)) {
            r.status = E_INVALIDARG;
            r.message = midi.name + ": " + error;
            return r;
        }
        // MIDI alone takes its length from MidiAloneFrames, which may also set the tail.
        const int64_t inputFrames = audioIn ? input.Frames() : MidiAloneFrames(&o, midi.seconds, inRate);
        if (sidechain && (sidechain->channels <= 0 || sidechain->rate != inRate)) {
            r.status = E_INVALIDARG;
            r.message = "the sidechain has no channels or another rate";
            return r;
        }
        Stream s;
        s.cancel = cancel;
        s.fileChannels = input.channels;
        s.sideChannels = sidechain ? sidechain->channels : 0;
        Chain chain;
        ZUVSTEFFECTINFO info {};
        // s.watch stays null here, so calls to the effects run without a watch, and Use does
        // nothing.
        if (!BuildChain(&chain, {}, {}, effects, more, o, &s, cancel, "", &r, &info)) {
            // A refusal (no status yet) concerns the request itself: E_INVALIDARG with the reason
            // as the message.
            if (r.outcome == Outcome::Failed && !r.status) { // the request itself: words alone
                r.status = E_INVALIDARG;
                r.message = r.why;
            }
            return r;
        }
        // s.plan.error serves as the error slot; Prepare writes its refusal there too.
        if (midiGiven && chain.links[0].instances.size() > 1) s.plan.error = "MIDI goes to one plug-in";
        if (s.plan.error.empty()) midi.Prepare(effects[0], nullptr, info, audioIn, runRate, &s, &s.plan.error);
        if (!s.plan.error.empty()) {
            r.status = E_INVALIDARG;
            r.message = s.plan.error;
            return r;
        }
        // Without a chosen sample type, the plug-in runs in 32-bit float.
        const ZUSAMPLETYPE type = o.sampleType ? ZUSAMPLETYPE(o.sampleType) : ZUSAMPLETYPE_FLOAT32;
        int32_t delay = 0;
        int64_t tail = 0;
        // Failures name the link's plug-in only in a chain.
        if (!SetUpChain(&chain, runRate, type, o.block, effects.size() > 1, &delay, &tail, &r, cancel)) return r;
        if (o.compensate && delay > kMaxInitialDelay) {
            r.status = E_FAIL;
            r.message = DelayTooLarge(delay, o.pythonWords);
            return r;
        }
        r.delay = delay;
        s.inRate = inRate;
        s.runRate = runRate;
        s.outRate = outRate;
        s.block = o.block;
        s.type = type;
        s.skip = o.compensate ? delay : 0;
        s.compensate = o.compensate;
        s.pythonWords = o.pythonWords;
        s.delay = delay;
        s.tail = tail;
        s.estimate = inputFrames;
        int64_t readAt = 0, sideAt = 0;
        s.readMain = [&](double* buf, int64_t frames) {
            // MIDI alone copies nothing and counts frames until inputFrames is reached.
            const int64_t n = std::min(frames, inputFrames - readAt);
            if (audioIn) std::copy_n(input.Samples() + readAt * input.channels, n * input.channels, buf);
            readAt += n;
            return n;
        };
        s.readSide = [&](double* buf, int64_t frames) {
            // Clamped at 0, so reads past the sidechain's end return none, and Read zero-fills
            // them.
            const int64_t n = std::max<int64_t>(0, std::min(frames, sidechain->Frames() - sideAt));
            std::copy_n(sidechain->Samples() + sideAt * sidechain->channels, n * sidechain->channels, buf);
            sideAt += n;
            return n;
        };
        output->channels = s.plan.outChannels;
        output->rate = outRate;
        output->samples.clear();
        // The whole output at once: growing it block by block would copy it over and over.
        const double outFrames = (double(inputFrames) * runRate / inRate + double(tail)) * outRate / runRate;
        output->samples.reserve(size_t(std::max(0.0, outFrames) + double(o.block)) * size_t(s.plan.outChannels));
        s.write = [&](const double* samples, int64_t frames) {
            output->samples.insert(output->samples.end(), samples, samples + frames * output->channels);
            return true;
        };
        // The chain is stopped whether or not the run succeeded.
        const bool ok = s.Run();
        StopChain(&chain);
        if (!ok) {
            if (s.cancelled) {
                r.outcome = Outcome::Cancelled;
                r.message = "cancelled";
            } else if (!s.why.empty()) {
                r.status = s.status; // E_INVALIDARG when the request itself is refused
                r.message = s.why;
            } else {
                if (s.failedAt == "processing") r.link = int32_t(chain.failed);
                // No watch and no file name: only the stage, fault range and status words.
                Classify(&r, nullptr, cancel, s.status, s.failedAt + FaultWords(s), "");
            }
            return r;
        }
        if (s.droppedSignal) r.warnings.push_back("plug-in outputs that carried signal were dropped");
        if (!midi.Unsent().empty()) r.warnings.push_back(midi.Unsent());
        StreamWarnings(s, "", "", &r.warnings);
        r.outcome = Outcome::Ok;
        r.inputFrames = s.inputFrames;
        r.outputFrames = s.written;
        r.audioSeconds = double(s.inputFrames) / inRate;
        r.delay = s.delay;
        // The summary is the MIDI event count, when MIDI is given, followed by the stream's
        // channel, delay, tail and rate text.
        r.summary = (midi.given ? midi.Events() + "; " : std::string()) + Describe(s, o, s.delay);
        return r;
    } catch (...) {
        r.status = E_OUTOFMEMORY;
        r.message = "out of memory";
        return r;
    }
}

} // namespace zuvst::engine
