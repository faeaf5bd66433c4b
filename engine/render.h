// What the batch shares with the single-file render.
#ifndef ZUVST_ENGINE_RENDER_H
#define ZUVST_ENGINE_RENDER_H

#include "zuvst/engine.h"
#include "call_watch.h"

namespace zuvst::engine {

// RenderChainFile under a watch the caller keeps (a batch worker's, across files).
RenderResult RenderFileWatched(const std::vector<IZuVstEffectFactory*>& factories,
                               const std::vector<uint32_t>& serverPids, CallWatch* watch, const RenderOptions& options,
                               const std::string& input, const std::string& output, const RenderProgress& progress,
                               const std::atomic<bool>* cancel);

// A fresh effect of o.plugin (o.uniqueId) under the watch, or null with *r saying why (a shell without its
// sub-plug-in is refused).
IZuVstEffect* LoadWatched(IZuVstEffectFactory* factory, CallWatch* watch, const RenderOptions& o,
                          const std::atomic<bool>* cancel, RenderResult* r);

// The options of link k of a chain: the chain's, with link k's plug-in fields.
RenderOptions LinkOptions(const RenderOptions& o, size_t k);

// A status in words (the library's table when it has one).
std::string StatusWords(HRESULT status);
std::string StatusText(HRESULT status); // "0x%08X"
// How a server this process started ended, in words ("killed by signal 9 (SIGKILL)").
std::string ServerEndWords(uint32_t pid);

} // namespace zuvst::engine

#endif
