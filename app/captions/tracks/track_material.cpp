/*
 * Turns a list of timed subtitles into a checked, immutable track that can be cut into 30-second
 * windows. The two makers, one for local sidecar files and one for web tracks, pass their cues
 * through checkedTrackCues and then hash the checked cues into the track's id. The check sweeps
 * once over the sorted cues to count cues and text per window, and records which windows each cue
 * touches; windowJsonWithinBudget then needs those records to bound the JSON size. Times stay
 * integer milliseconds for comparing and become seconds in the cues that window() hands out.
 */
#include "app/captions/tracks/track_material.h"

#include "app/captions/tracks/subtitle_file.h"
#include "ov_protocol/ov_api_client.h"

#include <nlohmann/json.hpp>

#include <QCryptographicHash>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>
#include <utility>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// Has to match the grid behind windowRange and windowCountForDuration: cues are assigned to
// windows by dividing by this length, while the windows' ends come from that grid.
constexpr std::int64_t kWindowMs = 30'000;

[[noreturn]] void invalid(const char* message, const char* reason) {
    throw TrackCuesInvalid(QString::fromLatin1(message), QString::fromLatin1(reason));
}

std::string utf8(const QString& text) { return text.toStdString(); }

// The length of a number of seconds as the JSON writer writes a floating
// value ("30.0", "29.5").
std::int64_t jsonSecondsLength(std::int64_t ms) {
    // Calls the JSON library's own formatter so that the count agrees with what dump() writes. It
    // does not terminate the buffer, so the length is the distance between the pointers: 1500 ms
    // gives "1.5", which is 3.
    char buffer[64];
    const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, double(ms) / 1000.0);
    return end - buffer;
}

std::int64_t roundedMs(double seconds) {
    const double ms = std::round(seconds * 1000.0);
    // The negated comparison also catches NaN. Such values, and those too large for 64 bits,
    // become the maximum instead of reaching a cast with an undefined result.
    if (!(ms < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
    return std::int64_t(ms);
}

// The largest cue JSON of any window, without visiting every window: the
// windows between two cue boundaries (a run) are touched by the same cues,
// and only the first window of a run can hold a cue's own start and only its
// last its own end. Every other window of a run writes the window's whole
// bounds, whose text grows with the window's index (they stay below 10^15 s,
// where the writer keeps plain digits), so the run's largest JSON is at its
// first, last or second-to-last window. Work is bounded by the cue count,
// whatever the duration.
bool windowJsonWithinBudget(const std::vector<TimedText>& sorted, const std::vector<std::int64_t>& firstWindow,
                            const std::vector<std::int64_t>& lastWindow, double duration) {
    const std::size_t n = sorted.size();
    std::vector<std::int64_t> textLength(n, 0), startLength(n, 0), endLength(n, 0);
    std::vector<std::int64_t> bounds;
    for (std::size_t i = 0; i < n; ++i) {
        // A cue that starts after the last window has an empty range and touches nothing, so it
        // adds no bounds and its lengths stay 0.
        if (firstWindow[i] > lastWindow[i]) continue;
        // Measures the escaped UTF-8 text with its quotes, not the code units: the two characters
        // a" become "a\"", 5 bytes.
        textLength[i] = std::int64_t(Json(utf8(sorted[i].text)).dump().size());
        startLength[i] = jsonSecondsLength(sorted[i].startMs);
        endLength[i] = jsonSecondsLength(sorted[i].endMs);
        // A cue changes the set of touching cues at its first window and just after its last. Cues
        // on windows 0 to 2 and 1 to 1 give the bounds 0, 1, 2, 3, hence the runs 0, 1 and 2.
        bounds.push_back(firstWindow[i]);
        bounds.push_back(lastWindow[i] + 1);
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

    std::vector<std::size_t> active;
    std::size_t next = 0;  // the next cue to join, in sorted order (first windows never decrease)
    const auto jsonBytes = [&](std::int64_t k) {
        const std::int64_t ws = k * kWindowMs;
        const std::int64_t we = roundedMs(windowRange(k, duration).rangeEnd);
        const std::int64_t wsLength = jsonSecondsLength(ws);
        const std::int64_t weLength = jsonSecondsLength(we);
        // The 2 is the array's brackets, the 25 below the fixed characters of
        // {"start":,"end":,"text":}, and count - 1 the commas between cues. A single cue "Hi" from
        // 0 to 1.5 s in window 0 takes 2 + 25 + 4 + 3 + 3 = 37 bytes.
        std::int64_t bytes = 2;
        std::int64_t count = 0;
        for (std::size_t i : active) {
            const TimedText& cue = sorted[i];
            // The overlap test and the clipping below repeat those of TrackMaterial::window. The
            // two must change together, or the budget measures other JSON than the cues that
            // window() returns.
            if (cue.startMs >= we || cue.endMs <= ws) continue;
            bytes += 25 + textLength[i] + (cue.startMs >= ws ? startLength[i] : wsLength) +
                     (cue.endMs <= we ? endLength[i] : weLength);
            ++count;
        }
        return bytes + std::max<std::int64_t>(0, count - 1);
    };
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
        const std::int64_t p = bounds[b];
        const std::int64_t q = bounds[b + 1] - 1;
        std::erase_if(active, [&](std::size_t i) { return lastWindow[i] < p; });
        // First windows are themselves bounds, so a cue joins exactly at the run where it begins.
        // Cues with an empty range are stepped over here, otherwise they would block the ones
        // behind them.
        while (next < n && firstWindow[next] <= p) {
            if (firstWindow[next] <= lastWindow[next]) active.push_back(next);
            ++next;
        }
        if (active.empty()) continue;
        // A run of windows 5 to 9 is measured at 5, 8 and 9. In a run of one window q - 1 falls
        // before p and is skipped.
        for (std::int64_t k : {p, q - 1, q}) {
            if (k < p) continue;
            if (jsonBytes(k) > kTrackWindowMaxJsonBytes) return false;
        }
    }
    return true;
}

// "\"text\"" as the compact JSON writer escapes it: quote, backslash and
// characters below U+0020 only.
std::string jsonText(const QString& text) { return Json(utf8(text)).dump(); }

QString sha256Hex(const std::string& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayView(text.data(), qsizetype(text.size())), QCryptographicHash::Sha256)
            .toHex());
}

}  // namespace

TrackCuesInvalid::TrackCuesInvalid(const QString& message, QString reason)
    : FormatError(message), _reason(std::move(reason)) {}

std::vector<TimedText> checkedTrackCues(const std::vector<TimedText>& cues, double duration) {
    // An over-long list and an unusable duration are reported as "empty" too. The duration must be
    // finite and positive before any window arithmetic uses it.
    if (cues.empty() || cues.size() > kTrackMaxCues || !std::isfinite(duration) || !(duration > 0))
        invalid("track_unavailable", "empty");
    // Sorts positions and copies each cue once into place. The checks below follow the sorted
    // order, so a refusal concerns the earliest offending cue by time, not the first in the input.
    std::vector<std::size_t> order(cues.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&cues](std::size_t a, std::size_t b) {
        const TimedText& x = cues[a];
        const TimedText& y = cues[b];
        return x.startMs != y.startMs ? x.startMs < y.startMs : x.endMs < y.endMs;
    });
    std::vector<TimedText> sorted;
    sorted.reserve(cues.size());
    for (std::size_t i : order) sorted.push_back(cues[i]);

    // Media of 60 s accepts a cue ending at 62,000 ms and refuses one ending at 62,001 ms.
    const std::int64_t endLimit = roundedMs(2.0 + duration);
    const std::int64_t windowCount = windowCountForDuration(duration);
    // A cue touches the windows floor(start / 30 s) to floor((end - 1 ms) / 30 s).
    // Cues come by start, so the windows that earlier cues share with this
    // one all hold its first window, and that window holds the most of them:
    // checking it alone is checking them all. Earlier cues that ended before
    // it leave the tally.
    std::vector<std::int64_t> firstWindow(sorted.size(), 0), lastWindow(sorted.size(), -1);
    using Held = std::pair<std::int64_t, std::int64_t>;  // last window, text length
    // Ordered with the smallest last window on top, so the cues that leave the tally first are
    // found without searching the rest.
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
    std::int64_t heldCount = 0;
    std::int64_t heldText = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const TimedText& cue = sorted[i];
        // Must precede the divisions below: with start at 0 or later and end above it, neither
        // dividend is negative and integer division rounds down as intended.
        if (cue.startMs < 0 || cue.startMs >= cue.endMs) invalid("track_unavailable", "cue_time");
        if (cue.endMs > endLimit) invalid("track_unavailable", "end_over");
        const std::int64_t length = cue.text.size();
        // Trimming serves only to detect blank text; the cue keeps its text untrimmed.
        if (length > kTrackCueMaxLength || trimSubtitleText(cue.text).isEmpty())
            invalid("track_unavailable", "cue_text");
        const std::int64_t first = cue.startMs / kWindowMs;
        // A cue from 29,000 to 60,000 ms touches windows 0 and 1: 59,999 / 30,000 is 1, so an end
        // exactly on a boundary does not reach the next window. The clamp handles ends beyond the
        // media.
        const std::int64_t last = std::min((cue.endMs - 1) / kWindowMs, windowCount - 1);
        firstWindow[i] = first;
        // In a grid of one window, a cue from 30,500 to 31,500 ms has first 1 and last 0. It stays
        // in the track but counts against no window.
        if (first > last) continue;
        lastWindow[i] = last;
        while (!held.empty() && held.top().first < first) {
            heldCount -= 1;
            heldText -= held.top().second;
            held.pop();
        }
        // Tested before the cue is added: the 200th cue of a window passes and the 201st is
        // refused, and a text total of exactly 10,000 passes.
        if (heldCount >= kTrackWindowMaxCues || heldText + length > kTrackWindowMaxText)
            invalid("track_budget", "budget");
        held.emplace(last, length);
        heldCount += 1;
        heldText += length;
    }
    if (!windowJsonWithinBudget(sorted, firstWindow, lastWindow, duration)) invalid("track_budget", "budget");
    return sorted;
}

TrackMaterial::TrackMaterial(QString id, std::optional<QString> language, QString name, QString kind,
                             QVariant binding, QVariant trackToken, std::vector<TimedText> cues)
    : _id(std::move(id)),
      _language(std::move(language)),
      _name(std::move(name)),
      _kind(std::move(kind)),
      _binding(std::move(binding)),
      _trackToken(std::move(trackToken)),
      _cues(std::make_shared<const std::vector<TimedText>>(std::move(cues))) {}

std::vector<Cue> TrackMaterial::window(const WindowRange& range) const {
    const std::int64_t ws = range.rangeStart * 1000;
    const std::int64_t we = roundedMs(range.rangeEnd);
    std::vector<Cue> out;
    for (const TimedText& cue : *_cues) {
        // The range is half open, so a cue that ends exactly where the window starts is left out.
        // A cue from 28 to 31 s appears as 28 to 30 in the first window and as 30 to 31 in the
        // second.
        if (cue.startMs >= we || cue.endMs <= ws) continue;
        out.push_back(Cue{double(std::max(cue.startMs, ws)) / 1000.0, double(std::min(cue.endMs, we)) / 1000.0,
                          cue.text, std::nullopt});
    }
    return out;
}

// The id stays the same, since neither maker hashes the binding.
TrackMaterial TrackMaterial::withBinding(QVariant binding) const {
    TrackMaterial copy = *this;
    copy._binding = std::move(binding);
    return copy;
}

TrackMaterial sidecarMaterial(const QString& videoMediaId, const std::vector<TimedText>& cues,
                              const std::optional<QString>& language, const QString& name, double duration) {
    // Counts the cues as given, before equal ones are removed: 20,001 copies of one cue are
    // refused.
    if (cues.empty() || cues.size() > kTrackMaxCues) throw FormatError(QStringLiteral("track_budget"));
    const std::optional<QString> normalized = normalizeTrackLanguage(language);
    std::vector<TimedText> unique = cues;
    // The text is the last sort key because std::unique drops only neighbours: A, B, A with the
    // same times would otherwise keep both A's. It also makes the id independent of the input
    // order, as the later stable sort leaves this order alone.
    std::stable_sort(unique.begin(), unique.end(), [](const TimedText& a, const TimedText& b) {
        if (a.startMs != b.startMs) return a.startMs < b.startMs;
        if (a.endMs != b.endMs) return a.endMs < b.endMs;
        return QString::compare(a.text, b.text, Qt::CaseSensitive) < 0;
    });
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    std::vector<TimedText> checked = checkedTrackCues(unique, duration);

    Json list = Json::array();
    for (const TimedText& cue : checked) list.push_back(Json::array({cue.startMs, cue.endMs, utf8(cue.text)}));
    // The ordered JSON type writes keys as they were inserted, so moving, renaming or adding an
    // entry changes the id of existing sidecar tracks.
    Json identity = Json::object();
    identity["version"] = "sidecar-v1";
    identity["videoMediaId"] = utf8(videoMediaId);
    identity["srcLang"] = normalized ? Json(utf8(*normalized)) : Json(nullptr);
    identity["cues"] = std::move(list);
    const QString id = QStringLiteral("private-sidecar:sidecar-v1:sha256:") + sha256Hex(identity.dump());
    return TrackMaterial(id, normalized, name, TrackMaterial::kLocal, {}, {}, std::move(checked));
}

TrackMaterial webTrackMaterial(const std::vector<TimedText>& cues, const std::optional<QString>& language,
                               const QString& name, double duration, QVariant binding, QVariant trackToken) {
    std::vector<TimedText> checked = checkedTrackCues(cues, duration);
    const std::optional<QString> normalized = webTrackLanguage(language);
    // These exact bytes are hashed, so a changed separator, order or number format gives web
    // tracks new ids. Equal cues are not merged here, and a missing language is written as null.
    std::string text = "web:web-track-v1:track:time-intersection-v1:";
    text += normalized ? utf8(*normalized) : std::string("null");
    text += "::";
    text += utf8(name);
    text += ":[";
    for (std::size_t i = 0; i < checked.size(); ++i) {
        const TimedText& cue = checked[i];
        if (i > 0) text += ',';
        text += "{\"start\":";
        text += utf8(formatSeconds(double(cue.startMs) / 1000.0));
        text += ",\"end\":";
        text += utf8(formatSeconds(double(cue.endMs) / 1000.0));
        text += ",\"text\":";
        text += jsonText(cue.text);
        text += '}';
    }
    text += ']';
    return TrackMaterial(sha256Hex(text).left(24), normalized, name, TrackMaterial::kWeb, std::move(binding),
                         std::move(trackToken), std::move(checked));
}

std::optional<QString> webTrackLanguage(const std::optional<QString>& language) {
    if (!language) return std::nullopt;
    const QString t = trimSubtitleText(*language).toLower();
    const QStringList parts = t.split(QLatin1Char('-'));
    const auto valid = [](const QString& part, qsizetype low, qsizetype high, bool digits) {
        if (part.size() < low || part.size() > high) return false;
        return std::all_of(part.begin(), part.end(), [digits](QChar c) {
            return (c >= u'a' && c <= u'z') || (digits && c >= u'0' && c <= u'9');
        });
    };
    // Splitting yields at least one part, so first() is valid even for empty text, whose empty
    // part is too short and gives none. "pt-BR" becomes "pt-br"; "en_US" fails as a five-character
    // first part, and "en-" fails on its empty second part.
    if (!valid(parts.first(), 2, 3, false)) return std::nullopt;
    for (qsizetype i = 1; i < parts.size(); ++i)
        if (!valid(parts.at(i), 2, 8, true)) return std::nullopt;
    return t;
}

}  // namespace orvelle
