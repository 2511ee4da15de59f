/*
 * Cuts a media duration into windows and works out which stretches of audio belong to each one.
 * The window count settles everything else: the range, lookup and plan functions all go through
 * it, so an index found by lookup is valid for the other two given the same usable duration. For
 * an unusable duration, counting and lookup answer 0, while asking for a range or a plan throws.
 * No state is kept between calls.
 */
#include "ov_protocol/window_grid.h"

#include "app/core/base/number_text.h"
#include "app/core/base/value_errors.h"

#include <QHashFunctions>

#include <algorithm>
#include <cmath>

namespace orvelle {

namespace {

double roundToMillis(double seconds) { return std::floor(seconds * 1000.0 + 0.5) / 1000.0; }

[[noreturn]] void throwDuration(double duration) {
    throw ArgumentError(QStringLiteral("duration"), QStringLiteral("must be finite and > 0"),
                        duration);
}

}  // namespace

QString WindowRange::toString() const {
    return QStringLiteral("WindowRange#%1[%2, %3)")
        .arg(index)
        .arg(rangeStart)
        .arg(decimalText(rangeEnd));
}

std::size_t qHash(const WindowRange& range, std::size_t seed) noexcept {
    // +0.0 and -0.0 compare equal, so they must hash alike.
    const double end = range.rangeEnd == 0 ? 0.0 : range.rangeEnd;
    return qHashMulti(seed, range.index, range.rangeStart, end);
}

// A span whose length is not finite counts as empty, because casting such a value to an integer is
// undefined.
std::int64_t AudioSpan::samples() const {
    const double exact = (end - start) * kPcmSampleRate;
    if (!std::isfinite(exact)) return 0;
    return std::int64_t(std::round(exact));
}

QString AudioSpan::toString() const {
    return QStringLiteral("AudioSpan[%1, %2)").arg(decimalText(start), decimalText(end));
}

double WindowAudioPlan::audioEndFor(std::int64_t tailSamples) const {
    if (tailSamples <= 0) return range.rangeEnd;
    // Counts the samples really placed, not the planned tail: with a range end of 30, 8000 samples
    // give 30.5.
    return roundToMillis(range.rangeEnd + double(tailSamples) / kPcmSampleRate);
}

bool isUsableDuration(double duration) {
    // NaN fails both comparisons; infinity fails the upper bound.
    return duration > 0 && duration <= kMaxDurationSeconds;
}

std::int64_t windowCountForDuration(double duration) {
    if (!isUsableDuration(duration)) return 0;
    const auto full = std::int64_t(std::floor(duration / kWindowSeconds));
    // Media shorter than one window still gets one, even below the one-second minimum for a
    // remainder.
    if (full == 0) return 1;
    const double rest = duration - double(full) * kWindowSeconds;
    // 61 s leaves a remainder of 1 and gives three windows; 60.5 s gives two, and its last half
    // second lies in no window.
    return rest >= kMinTrailingRemainderSeconds ? full + 1 : full;
}

WindowRange windowRange(std::int64_t index, double duration) {
    if (!isUsableDuration(duration)) throwDuration(duration);
    const std::int64_t count = windowCountForDuration(duration);
    if (index < 0 || index >= count) {
        throw IndexRangeError(QStringLiteral("index"), index, 0, count - 1);
    }
    const std::int64_t start = index * kWindowSeconds;
    const double end = std::min(double(start + kWindowSeconds), duration);
    return WindowRange{index, start, roundToMillis(end)};
}

std::int64_t windowIndexAt(double position, double duration) {
    const std::int64_t last = windowCountForDuration(duration) - 1;
    // An unusable duration has a count of 0, which makes `last` -1 and ends here. Negative
    // infinity ends here too, so the next line sees only the positive one.
    if (last < 0 || std::isnan(position) || position <= 0) return 0;
    if (std::isinf(position)) return last;
    const double at = std::floor(position / kWindowSeconds);
    // Compare as doubles first: a huge position must not overflow the cast.
    if (at >= double(last)) return last;
    return std::int64_t(at);
}

WindowAudioPlan planWindowAudio(std::int64_t index, double duration) {
    WindowAudioPlan plan;
    plan.range = windowRange(index, duration);
    const double start = double(plan.range.rangeStart);
    const double end = plan.range.rangeEnd;
    plan.main = AudioSpan{start, end};
    // From the second window on, the start is at least 30, so the lead-in never reaches below
    // zero.
    if (plan.range.rangeStart >= kWindowSeconds) {
        plan.leadIn = AudioSpan{start - kLeadInSeconds, start};
    }
    const bool full = end == start + kWindowSeconds;
    const bool last = index + 1 >= windowCountForDuration(duration);
    // With 61 s of media, window 0 gets the tail 30 to 32, window 1 the shortened tail 60 to 61,
    // and window 2 none.
    if (full && !last) {
        const double tailEnd = std::min(end + kTailSeconds, duration);
        if (tailEnd - end >= kMinTailSeconds) plan.tail = AudioSpan{end, tailEnd};
    }
    return plan;
}

}  // namespace orvelle
