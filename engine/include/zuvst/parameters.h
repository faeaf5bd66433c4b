// Parameters by name and in the plug-in's own units, for --param, zuvst params and the Python package: names
// matched loosely, values given as the plug-in shows them ("-20 dB", "Soft") found through the plug-in's own
// parser or a search over its display, and the range a parameter shows over 0..1.
#ifndef ZUVST_ENGINE_PARAMETERS_H
#define ZUVST_ENGINE_PARAMETERS_H

#include <zuvst/interfaces.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zuvst::engine {

class CallWatch; // engine/call_watch.h: a worker's watch over its calls (null: none)

// Edits (insertions, deletions, changes) from a to b, bytewise.
size_t EditDistance(const std::string& a, const std::string& b);

// The parameter key names: the exact name first (the first of equal names), else the one name equal when
// case, spaces, '_' and '-' are ignored. -1 with *error in words for a name matching several (named) or
// none (the close names listed).
int32_t FindParameterName(const std::vector<std::string>& names, const std::string& key, std::string* error);

// Sets parameter index from text. A bare number from 0 to 1 ("0.5") is the value itself, as always. Anything
// else is a value as the plug-in shows it: a number with a unit ("-20dB", "-20 dB"; the unit must be the
// plug-in's label or the display's), a number with a sign ("+1") or outside 0..1 ("-20", "250"), or a text
// ("Soft", compared without case and spaces). The plug-in's own parser (IZuVstEffect2::StringToParameter) is
// asked first and kept when its display then shows the value; else the value is searched among what the
// plug-in shows over 0..1 (the display sampled, bisected where its numbers run one way). E_INVALIDARG with
// *error in words for a value it cannot show (the nearest it shows, or its range, named); the parameter is
// then as it was. Other failures are the call's status, *error saying what was being done. *valueSet (when
// given) is the 0..1 value set, or NaN when the plug-in's parser took the text (whose value may be finer than
// its 0..1 form: only the text sets it again exactly).
HRESULT SetParameterText(IZuVstEffect* effect, int32_t index, const std::string& text, std::string* error,
                         CallWatch* watch = nullptr, float* valueSet = nullptr);

// "INDEX=VALUE" or "NAME=VALUE" (the last '=' splits them) as --param takes it: a whole number is an index,
// anything else a name (FindParameterName); then SetParameterText. E_INVALIDARG with *error in words for a
// request the plug-in cannot take.
HRESULT ApplyParameterText(IZuVstEffect* effect, const std::string& given, std::string* error,
                           CallWatch* watch = nullptr);

// What a parameter shows over 0..1: its displays at 0 and at 1 (with the label), and its steps where the
// plug-in says (GetParameterProperties): the count of values (a switch, integer bounds), or a float step.
struct ParameterRange {
    std::string low, high; // at 0 and at 1
    int32_t steps = 0;     // 0: not said
    double step = 0;       // 0: not said
};

// Reads the range by setting the parameter to 0 and 1; its value is restored after.
HRESULT ReadParameterRange(IZuVstEffect* effect, int32_t index, ParameterRange* range, CallWatch* watch = nullptr);

} // namespace zuvst::engine

#endif
