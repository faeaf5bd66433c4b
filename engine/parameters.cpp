// Parameters by name and in the plug-in's units (zuvst/parameters.h).
#include <zuvst/parameters.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>

#include <zuvst/launcher.h>

#include "call_watch.h"
#include "platform/text.h"

namespace zuvst::engine {
namespace {

// Size of the UTF-16 buffer Param::Text hands the plug-in; its last element is forced to zero
// after the call.
constexpr int32_t kTextRoom = 64;   // as names and displays are read elsewhere
// The lower bound of the clamp in Search: with 129 points, neighbouring samples lie 1/128 apart.
constexpr int kSamples = 129;       // points of 0..1 a search reads first
// The upper bound of the same clamp: an integer range of 0..2000 asks for 4001 samples and gets
// 2049.
constexpr int kMostSamples = 2049;  // when the plug-in says it has more values than that
// Edge and Search's own bisection also stop earlier, once the midpoint equals one of its ends.
constexpr int kMostBisections = 40; // floats in 0..1 part after about 24
// With more distinct displays than this, a refusal names only the displays at 0 and at 1.
constexpr size_t kMostShown = 16;   // displays named in a refusal

// VST 2's parameter-property flags, as GetParameterProperties passes them on.
constexpr int32_t kIsSwitch = 1, kUsesIntegerMinMax = 2, kUsesFloatStep = 4, kUsesIntStep = 8;

// Both ends are trimmed; text of spaces only gives an empty string. Each char is cast to unsigned
// char before isspace, as the function requires.
std::string Trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// How names are compared: without case, spaces, '_' and '-'.
std::string FoldedName(const std::string& s)
{
    std::string out;
    for (const char c : s)
        if (!std::isspace(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            out += char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// How displays, units and texts are compared: without case and spaces.
std::string FoldedText(const std::string& s)
{
    std::string out;
    for (const char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) out += char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A text read as a number and what follows it: "-20.0 dB" is -20 with unit "dB", shown to a tenth.
struct Quantity {
    bool number = false;
    bool notANumber = false; // "nan": refused outright
    bool sign = false;       // written with + or -
    double value = 0;
    // Derived from the digits after the dot: "-20.0" gives 0.05 and "7" gives 0.5.
    double halfStep = 0.5; // half the last digit shown
    std::string unit;
};

Quantity ParseQuantity(const std::string& text)
{
    Quantity q;
    const std::string t = Trim(text);
    const char* s = t.c_str();
    const char* end = s + t.size();
    // On empty text *s reads the terminating zero of c_str, so sign stays false.
    q.sign = *s == '+' || *s == '-';
    const char* digits = *s == '+' ? s + 1 : s; // from_chars reads a '-' but no '+'; it never reads hex here
    double v = 0;
    const auto [past, ec] = std::from_chars(digits, end, v);
    // A failed read leaves number false. The second test refuses "+-5", whose '-' from_chars would
    // read after the skipped '+'.
    if (ec != std::errc() || (*digits == '-' && s != digits)) return q;
    // from_chars takes "nan" as a number; it is flagged so the caller refuses it instead of
    // searching for it.
    if (std::isnan(v)) {
        q.notANumber = true;
        return q;
    }
    q.number = true;
    q.value = v;
    // Whatever follows the number, trimmed: for "-20.0 dB", "dB".
    q.unit = Trim(std::string(past, end));
    const std::string read(digits, past);
    int decimals = 0;
    // Counts digits after the dot up to the first non-digit: "1.25" gives 2 decimals and a
    // halfStep of 0.005.
    if (const size_t dot = read.find('.'); dot != std::string::npos)
        while (dot + 1 + size_t(decimals) < read.size() &&
               std::isdigit(static_cast<unsigned char>(read[dot + 1 + size_t(decimals)])))
            ++decimals;
    q.halfStep = 0.5 * std::pow(10.0, -decimals);
    return q;
}

// A display with the label after it, unless it carries it already.
std::string WithLabel(const std::string& display, const std::string& label)
{
    // The comparison is on folded text, so "-20dB" with label "dB" is returned as it is and "-20"
    // becomes "-20 dB".
    if (label.empty()) return display;
    const std::string d = FoldedText(display), l = FoldedText(label);
    if (d.size() >= l.size() && d.compare(d.size() - l.size(), l.size(), l) == 0) return display;
    return display + " " + label;
}

// One parameter's calls, each under the watch.
class Param {
public:
    // The effect pointer and watch are stored as given; Param neither adds a reference nor
    // releases one.
    Param(IZuVstEffect* effect, int32_t index, CallWatch* watch) : m_effect(effect), m_index(index), m_watch(watch) {}

    HRESULT Set(float value)
    {
        // Recorded before the call, so Last reports the value asked for even when the plug-in
        // fails the call.
        m_last = value;
        return Watched(m_watch, [&] { return m_effect->SetParameter(m_index, value); });
    }
    float Last() const { return m_last; } // the value last set
    HRESULT Get(float* value)
    {
        return Watched(m_watch, [&] { return m_effect->GetParameter(m_index, value); });
    }
    // The last buffer element is zeroed after the call, so a plug-in that fills all 64 units still
    // yields a terminated string; the result is trimmed.
    HRESULT Text(HRESULT (IZuVstEffect::*read)(int32_t, WCHAR*, int32_t), std::string* text)
    {
        char16_t room[kTextRoom] = {};
        const HRESULT hr = Watched(m_watch, [&] { return (m_effect->*read)(m_index, room, kTextRoom); });
        room[kTextRoom - 1] = 0;
        *text = Trim(platform::WideToUtf8String(room));
        return hr;
    }
    HRESULT Display(std::string* text) { return Text(&IZuVstEffect::GetParameterDisplay, text); }
    // The display at value.
    HRESULT At(float value, std::string* text)
    {
        const HRESULT hr = Set(value);
        return FAILED(hr) ? hr : Display(text);
    }
    HRESULT Properties(ZUVSTPARAMPROPS* props)
    {
        return Watched(m_watch, [&] { return m_effect->GetParameterProperties(m_index, props); });
    }
    // The plug-in's own parser: S_OK when it took the text, S_FALSE when it has none or refused it.
    HRESULT Parse(const std::string& text)
    {
        IZuVstEffect2* effect2 = nullptr;
        if (FAILED(Watched(m_watch, [&] {
                return m_effect->QueryInterface(IID_IZuVstEffect2, reinterpret_cast<void**>(&effect2));
            })))
            return S_FALSE;
        const std::u16string wide = platform::Utf8ToWideString(text.c_str());
        HRESULT hr = Watched(m_watch, [&] { return effect2->StringToParameter(m_index, wide.c_str()); });
        Watched(m_watch, [&] { return effect2->Release(); });
        if (hr == E_NOTIMPL) hr = S_FALSE;
        return hr;
    }

private:
    IZuVstEffect* m_effect;
    int32_t m_index;
    CallWatch* m_watch;
    // NaN until the first Set, so valueSet stays NaN when nothing was set.
    float m_last = std::nanf("");
};

// One probe of the search: a 0..1 value, the display read there and that display parsed.
struct Sample {
    float value;
    std::string display;
    Quantity quantity;
};

// Where a predicate true at yes turns false towards no: the last point it holds, to float resolution.
HRESULT Edge(Param& p, float yes, float no, const std::function<bool(const std::string&)>& holds, float* edge)
{
    for (int i = 0; i < kMostBisections; ++i) {
        const float mid = yes + (no - yes) / 2;
        if (mid == yes || mid == no) break;
        std::string display;
        if (const HRESULT hr = p.At(mid, &display); FAILED(hr)) return hr;
        (holds(display) ? yes : no) = mid;
    }
    *edge = yes;
    return S_OK;
}

// Sets the middle of the run of values around samples[at] (or the point at, between its neighbours) whose
// display holds: the middle of a step, or of the values a rounded display shows as one.
HRESULT SetMiddle(Param& p, float at, float before, float after, bool hasBefore, bool hasAfter,
                  const std::function<bool(const std::string&)>& holds)
{
    float low = at, high = at;
    HRESULT hr = S_OK;
    if (hasBefore && FAILED(hr = Edge(p, at, before, holds, &low))) return hr;
    if (hasAfter && FAILED(hr = Edge(p, at, after, holds, &high))) return hr;
    std::string display;
    if (FAILED(hr = p.At(low + (high - low) / 2, &display))) return hr;
    // When the midpoint's display no longer holds, the two edges belong to separate runs and the
    // probed point itself is set.
    return holds(display) ? S_OK : p.Set(at); // a run that is not one after all: the point found
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Joins with ", " and uses last before the final item: {"a", "b", "c"} with " and " gives "a, b
// and c"; one item gives it alone, none gives "".
std::string Listed(const std::vector<std::string>& items, const char* last)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : i + 1 == items.size() ? last : ", ") + items[i];
    return out;
}

// The search over the display, once the plug-in's parser did not answer. E_INVALIDARG with *error for a value
// it cannot show; the caller restores the value then.
HRESULT Search(Param& p, const std::string& name, const std::string& text, const Quantity& q, bool unitOk,
               const std::string& label, const std::string& unitShown, std::string* error)
{
    HRESULT hr;
    // An integer range gets two samples per integer plus one: 0..100 gives 201; 0..3 gives 7,
    // raised to 129.
    int count = kSamples;
    ZUVSTPARAMPROPS props {};
    if (p.Properties(&props) == S_OK && (props.flags & kUsesIntegerMinMax) && props.maxInteger > props.minInteger)
        count = int(
            std::clamp<int64_t>(2 * (int64_t(props.maxInteger) - props.minInteger) + 1, kSamples, kMostSamples));
    std::vector<Sample> samples(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Sample& s = samples[size_t(i)];
        // The last sample is exactly 1.0f instead of a rounded quotient, so the top of the range
        // is always read.
        s.value = i == count - 1 ? 1.0f : float(double(i) / (count - 1));
        // Every sample moves the parameter; on failure the caller restores the saved value.
        if (FAILED(hr = p.At(s.value, &s.display))) return hr;
        s.quantity = ParseQuantity(s.display);
    }
    // At either end of the samples the missing neighbour is passed as 0 or 1 with its has flag
    // false, so no edge is sought that way.
    const auto setMiddle = [&](size_t at, const std::function<bool(const std::string&)>& holds) {
        return SetMiddle(p, samples[at].value, at > 0 ? samples[at - 1].value : 0,
                         at + 1 < samples.size() ? samples[at + 1].value : 1, at > 0, at + 1 < samples.size(), holds);
    };
    // The displays at 0 and 1, used only in refusal messages.
    const std::string low = WithLabel(samples.front().display, label), high = WithLabel(samples.back().display, label);

    // A text the plug-in shows as such (an enumeration's "Soft", or "1:4", "Off").
    const std::string wanted = FoldedText(text);
    const auto showsText = [&](const std::string& d) {
        return FoldedText(d) == wanted || FoldedText(WithLabel(d, label)) == wanted;
    };
    // The first sample showing the text wins, and the middle of its run is set.
    for (size_t i = 0; i < samples.size(); ++i)
        if (showsText(samples[i].display)) return setMiddle(i, showsText);

    // Only consecutive repeats are merged, so displays Off, Off, On, Off list as "Off", "On" and
    // "Off".
    if (!q.number) {
        std::vector<std::string> shown;
        for (const Sample& s : samples)
            if (shown.empty() || shown.back() != s.display) shown.push_back(s.display);
        const size_t distinct = shown.size();
        if (distinct > kMostShown) {
            *error = name + " cannot show " + Quoted(text) + ": it shows from " + low + " to " + high;
        } else {
            for (std::string& s : shown) s = Quoted(s);
            *error = name + " cannot show " + Quoted(text) + "; it shows " + Listed(shown, " and ");
        }
        return E_INVALIDARG;
    }
    // The text gave a number whose unit matches neither the label nor the unit in the display.
    if (!unitOk) {
        *error = name + (unitShown.empty() ? " shows no unit" : " is in " + unitShown) + ", not " + q.unit;
        return E_INVALIDARG;
    }

    // A number: the displays' numbers, which must run one way over 0..1 for a bisection.
    std::vector<size_t> numeric;
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i].quantity.number) numeric.push_back(i);
    const double target = q.value;
    // Equal, or within a relative 1e-9: for a target of 1000, within 1e-6.
    const auto showsNumber = [&](const std::string& d) {
        const Quantity shown = ParseQuantity(d);
        return shown.number &&
               (shown.value == target || std::fabs(shown.value - target) <= 1e-9 * std::max(1.0, std::fabs(target)));
    };
    const auto rangeWords = [&] { return name + " cannot show " + text + ": it goes from " + low + " to " + high; };
    if (numeric.empty()) {
        *error = rangeWords();
        return E_INVALIDARG;
    }
    // A sample already showing the number gives a run whose middle is set.
    for (const size_t i : numeric)
        if (showsNumber(samples[i].display)) return setMiddle(i, showsNumber);
    const double first = samples[numeric.front()].quantity.value, last = samples[numeric.back()].quantity.value;
    // The direction of the displays from the first numeric sample to the last; equal ends count as
    // rising.
    const double way = last >= first ? 1.0 : -1.0;
    bool oneWay = true;
    // Equal neighbours still count as one way, so plateaus do not stop the bisection.
    for (size_t k = 1; k < numeric.size(); ++k)
        oneWay = oneWay && way * (samples[numeric[k]].quantity.value - samples[numeric[k - 1]].quantity.value) >= 0;
    // The first sample past the target, going the display's way.
    size_t above = numeric.size();
    // above stays 0 when the first sample is already past the target, and numeric.size() when none
    // passes it; both mean out of range.
    for (size_t k = 0; k < numeric.size() && above == numeric.size(); ++k)
        if (way * (samples[numeric[k]].quantity.value - target) > 0) above = k;
    if (above == 0 || above == numeric.size()) {
        *error = rangeWords();
        return E_INVALIDARG;
    }
    std::string below = samples[numeric[above - 1]].display, over = samples[numeric[above]].display;
    // Non-finite numbers such as "inf" are left out of the span.
    double lowest = HUGE_VAL, highest = -HUGE_VAL; // of the finite numbers shown
    for (const size_t i : numeric)
        if (std::isfinite(samples[i].quantity.value)) {
            lowest = std::min(lowest, samples[i].quantity.value);
            highest = std::max(highest, samples[i].quantity.value);
        }
    const double span = highest >= lowest ? highest - lowest : 0;
    // Without one-way displays no bisection is tried, and the refusal names the two samples around
    // the target.
    if (oneWay) {
        float a = samples[numeric[above - 1]].value, b = samples[numeric[above]].value;
        for (int i = 0; i < kMostBisections; ++i) {
            const float mid = a + (b - a) / 2;
            if (mid == a || mid == b) {
                // No float between: when the display moves by a hair across that one step (many digits over
                // a wide range), the nearer is as close as a 0..1 value can come; a jump is the plug-in's step.
                const double low = ParseQuantity(below).value, high = ParseQuantity(over).value;
                // The hair test is relative to the span shown: over -60 to 60 dB, two displays
                // within 0.012 count as one step.
                if (std::fabs(high - low) <= 1e-4 * span)
                    return p.Set(std::fabs(low - target) <= std::fabs(high - target) ? a : b);
                break;
            }
            std::string display;
            if (FAILED(hr = p.At(mid, &display))) return hr;
            const Quantity shown = ParseQuantity(display);
            // A display that is no number partway stops the search with the nearest numbers found
            // so far.
            if (!shown.number) break;
            if (showsNumber(display)) return SetMiddle(p, mid, a, b, true, true, showsNumber);
            // Narrowing keeps the display on each side, so the refusal names the closest pair
            // reached.
            if (way * (shown.value - target) > 0) {
                b = mid;
                over = display;
            } else {
                a = mid;
                below = display;
            }
        }
    }
    *error = name + " cannot show " + text + "; the nearest it shows are " + WithLabel(below, label) + " and " +
             WithLabel(over, label);
    return E_INVALIDARG;
}

} // namespace

// One-row Levenshtein distance, where diagonal holds the previous row's value at j-1 before it is
// overwritten: "gain" and "gian" are 2 apart.
size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

int32_t FindParameterName(const std::vector<std::string>& names, const std::string& key, std::string* error)
{
    // An exact name is taken first, at its first index when the plug-in repeats it.
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == key) return int32_t(i);
    const std::string folded = FoldedName(key);
    std::vector<size_t> same;
    for (size_t i = 0; i < names.size(); ++i)
        if (FoldedName(names[i]) == folded) same.push_back(i);
    // Several folded matches are still taken when they are all the same exact name; the first
    // index is returned.
    if (!same.empty() && std::all_of(same.begin(), same.end(), [&](size_t i) { return names[i] == names[same[0]]; }))
        return int32_t(same[0]);
    if (!same.empty()) {
        std::vector<std::string> quoted;
        for (const size_t i : same) quoted.push_back(Quoted(names[i]) + " (" + std::to_string(i) + ")");
        *error = "the name " + Quoted(key) + " could be any of " + Listed(quoted, " and ") +
                 ": give the name exactly, or the index";
        return -1;
    }
    // Close names: a few edits away, or holding the name given.
    std::vector<std::pair<size_t, std::string>> close;
    for (const std::string& n : names) {
        const std::string f = FoldedName(n);
        const size_t d = EditDistance(f, folded);
        const bool holds = folded.size() >= 2 && f.find(folded) != std::string::npos;
        // Allowed edits: 1 for keys of up to three folded chars, otherwise the larger of 2 and a
        // third of the length ("resonance" allows 3). A name containing the key ranks first with
        // distance 0; each quoted name is listed once.
        if ((d <= (folded.size() <= 3 ? 1 : std::max<size_t>(2, folded.size() / 3)) || holds) &&
            std::none_of(close.begin(), close.end(), [&](const auto& c) { return c.second == Quoted(n); }))
            close.emplace_back(holds ? 0 : d, Quoted(n));
    }
    // A stable sort keeps the plug-in's order among equal distances; at most five are shown.
    std::stable_sort(close.begin(), close.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    if (close.size() > 5) close.resize(5);
    std::vector<std::string> shown;
    for (const auto& c : close) shown.push_back(c.second);
    *error = "the plug-in has no parameter named " + Quoted(key) +
             (shown.empty() ? std::string() : "; close names: " + Listed(shown, ", ")) + " (zuvst params lists them)";
    return -1;
}

HRESULT SetParameterText(IZuVstEffect* effect, int32_t index, const std::string& text, std::string* error,
                         CallWatch* watch, float* valueSet)
{
    float ignored = 0;
    if (!valueSet) valueSet = &ignored;
    *valueSet = std::nanf("");
    Param p(effect, index, watch);
    const Quantity q = ParseQuantity(text);
    // Only a bare number in 0..1 is set directly: "0.5" is, while "+0.5", "1.5" or "0.5 dB" go
    // through the display.
    if (q.number && q.unit.empty() && !q.sign && q.value >= 0 && q.value <= 1) {
        *error = "setting the parameter";
        *valueSet = float(q.value);
        return p.Set(float(q.value));
    }
    if (Trim(text).empty() || q.notANumber) {
        *error = "the value must be a number from 0 to 1, or a value as the plug-in shows it (-20dB, Soft)";
        return E_INVALIDARG;
    }
    *error = "reading the parameter";
    std::string name, label, display;
    float saved = 0;
    HRESULT hr;
    // Name, label, display and current value are read before anything changes, so the value can be
    // restored.
    if (FAILED(hr = p.Text(&IZuVstEffect::GetParameterName, &name)) ||
        FAILED(hr = p.Text(&IZuVstEffect::GetParameterLabel, &label)) || FAILED(hr = p.Display(&display)) ||
        FAILED(hr = p.Get(&saved)))
        return hr;
    // The label, or failing that the unit that follows the number in the current display, as a
    // refusal names it.
    const std::string unitShown = label.empty() ? ParseQuantity(display).unit : label;
    const bool unitOk = !q.number || q.unit.empty() || FoldedText(q.unit) == FoldedText(label) ||
                        FoldedText(q.unit) == FoldedText(ParseQuantity(display).unit);

    *error = "setting the parameter from text";
    if (unitOk) {
        // A number the plug-in's parser takes must lie within what the display shows over 0..1: some parsers
        // take any number and hold it past the range.
        std::string ends[2];
        // Probing 0 and 1 moves the parameter, so it is set back to saved before the parser runs.
        if (q.number &&
            (FAILED(hr = p.At(0.0f, &ends[0])) || FAILED(hr = p.At(1.0f, &ends[1])) || FAILED(hr = p.Set(saved))))
            return hr;
        const auto within = [&](double v) {
            const Quantity a = ParseQuantity(ends[0]), b = ParseQuantity(ends[1]);
            // The slack is half the last digit shown: ends "-60.0" and "0.0" accept -60.04.
            const double slack = std::max(a.halfStep, b.halfStep);
            return (!a.number || !b.number) ||
                   (v >= std::min(a.value, b.value) - slack && v <= std::max(a.value, b.value) + slack);
        };
        if (FAILED(hr = p.Parse(Trim(text)))) return hr;
        if (hr == S_OK) {
            // Kept when the display then shows the value (to the digits it shows) and the value is in 0..1.
            float value = 0;
            if (FAILED(hr = p.Display(&display)) || FAILED(hr = p.Get(&value))) return hr;
            const Quantity shown = ParseQuantity(display);
            // A number is kept when the display shows it to its own precision: "-20.0" accepts a
            // target of -20.04; a text must match the display once folded.
            const bool shows = q.number ? shown.number && within(shown.value) &&
                                              (shown.value == q.value ||
                                               std::fabs(shown.value - q.value) <= shown.halfStep * (1 + 1e-9))
                                        : FoldedText(display) == FoldedText(text);
            if (shows && value >= 0 && value <= 1) return S_OK;
        }
    }
    std::string why;
    // Search also runs when the parser refused the text or its result was not kept.
    hr = Search(p, name.empty() ? "parameter " + std::to_string(index) : name, Trim(text), q, unitOk, label, unitShown,
                &why);
    if (FAILED(hr)) {
        // The saved value is restored on every failure; a failing restore is what is returned.
        const HRESULT restored = p.Set(saved);
        if (hr == E_INVALIDARG) *error = why;
        return FAILED(restored) ? restored : hr;
    }
    *valueSet = p.Last();
    return hr;
}

HRESULT ApplyParameterText(IZuVstEffect* effect, const std::string& given, std::string* error, CallWatch* watch)
{
    // The last '=' splits, so "a=b=c" gives the key "a=b" and the value "c".
    const size_t eq = given.rfind('=');
    if (eq == std::string::npos) {
        *error = "give INDEX=VALUE or NAME=VALUE; the value must be a number from 0 to 1, or as the plug-in shows it";
        return E_INVALIDARG;
    }
    const std::string key = given.substr(0, eq), value = given.substr(eq + 1);
    ZUVSTEFFECTINFO info {};
    *error = "reading the parameters";
    HRESULT hr = Watched(watch, [&] { return effect->GetInfo(&info); });
    if (FAILED(hr)) return hr;
    int32_t index = -1;
    char* end = nullptr;
    // A key that is a whole integer is an index; "3 " or an empty key is looked up as a name, and
    // "-1" is refused as out of range.
    const long long number = std::strtoll(key.c_str(), &end, 10);
    if (!key.empty() && !*end) {
        if (number < 0 || number >= info.numParams) {
            *error = "the plug-in has " + std::to_string(info.numParams) + " parameter(s), 0 to " +
                     std::to_string(info.numParams - 1);
            return E_INVALIDARG;
        }
        index = int32_t(number);
    } else {
        // A negative parameter count gives no names, so the lookup reports that no name matches.
        std::vector<std::string> names(size_t(std::max(info.numParams, 0)));
        for (int32_t i = 0; i < info.numParams; ++i)
            if (FAILED(hr = Param(effect, i, watch).Text(&IZuVstEffect::GetParameterName, &names[size_t(i)])))
                return hr;
        if ((index = FindParameterName(names, key, error)) < 0) return E_INVALIDARG;
    }
    return SetParameterText(effect, index, value, error, watch);
}

HRESULT ReadParameterRange(IZuVstEffect* effect, int32_t index, ParameterRange* range, CallWatch* watch)
{
    Param p(effect, index, watch);
    float saved = 0;
    std::string label;
    HRESULT hr;
    // The current value is read first, as the probes at 0 and 1 move it.
    if (FAILED(hr = p.Get(&saved)) || FAILED(hr = p.Text(&IZuVstEffect::GetParameterLabel, &label))) return hr;
    hr = p.At(0.0f, &range->low);
    if (SUCCEEDED(hr)) hr = p.At(1.0f, &range->high);
    // The restore runs even after a failed probe; the probe's failure is returned before the
    // restore's.
    const HRESULT restored = p.Set(saved);
    if (FAILED(hr) || FAILED(hr = restored)) return hr;
    range->low = WithLabel(range->low, label);
    range->high = WithLabel(range->high, label);
    ZUVSTPARAMPROPS props {};
    range->steps = 0;
    range->step = 0;
    // Other failures of GetParameterProperties, and S_FALSE, leave no step information and still
    // succeed.
    if (FAILED(hr = p.Properties(&props))) return hr == RPC_E_DISCONNECTED || hr == RPC_E_TIMEOUT ? hr : S_OK;
    if (hr != S_OK) return S_OK;
    if (props.flags & kIsSwitch) {
        range->steps = 2;
    } else if ((props.flags & kUsesIntegerMinMax) && props.maxInteger > props.minInteger) {
        // For example, min 0, max 10 and an integer step of 2 give 10 / 2 + 1 = 6 steps.
        const int64_t span = int64_t(props.maxInteger) - props.minInteger;
        const int64_t by = (props.flags & kUsesIntStep) && props.stepInteger > 0 ? props.stepInteger : 1;
        range->steps = int32_t(std::min<int64_t>(span / by + 1, INT32_MAX));
    }
    if ((props.flags & kUsesFloatStep) && std::isfinite(props.stepFloat) && props.stepFloat > 0)
        range->step = props.stepFloat;
    return S_OK;
}

} // namespace zuvst::engine
