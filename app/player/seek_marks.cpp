/*
 * Turns caption window indices into spans of media seconds for the seek bar, finds the status of
 * one moment among such spans, and clamps seek targets. The functions work on their arguments
 * alone and share no state. A list from buildSeekMarks holds ready marks before pending ones, so
 * it is in time order only once mergeSegmentMarks has sorted it.
 */
#include "app/player/seek_marks.h"

#include "ov_protocol/window_grid.h"

#include <algorithm>
#include <cmath>

namespace orvelle {

size_t qHash(const SegmentMark& mark, size_t seed) noexcept {
    return qHashMulti(seed, mark.start, mark.end, mark.ready);
}

// Each mark is compared with the last one kept, so the sort has to come first. Ready marks 0 to 30
// and 30 to 60 become one of 0 to 60; a pending 60 to 90 then stays apart.
std::vector<SegmentMark> mergeSegmentMarks(std::vector<SegmentMark> marks) {
    std::stable_sort(marks.begin(), marks.end(),
                     [](const SegmentMark& a, const SegmentMark& b) { return a.start < b.start; });
    std::vector<SegmentMark> out;
    for (const SegmentMark& mark : marks) {
        if (out.empty() || out.back().ready != mark.ready || mark.start > out.back().end) {
            out.push_back(mark);
            continue;
        }
        SegmentMark& last = out.back();
        last = SegmentMark{last.start, std::max(last.end, mark.end), mark.ready};
    }
    return out;
}

SegmentStatus segmentStatusAt(const std::vector<SegmentMark>& marks, double t) {
    for (const SegmentMark& mark : marks)
        if (mark.start <= t && t < mark.end)
            return mark.ready ? SegmentStatus::ready : SegmentStatus::pending;
    return SegmentStatus::none;
}

std::vector<SegmentMark> buildSeekMarks(std::int64_t windowCount,
                                        const std::map<std::int64_t, WindowPhase>& phases,
                                        const std::set<std::int64_t>& ready) {
    constexpr double span = kWindowSeconds;
    std::vector<SegmentMark> marks;
    // Starting at index 0 skips negative indices; with a windowCount of 3, windows 0 to 2 can be
    // marked.
    for (auto it = ready.lower_bound(0); it != ready.end() && *it < windowCount; ++it)
        marks.push_back({double(*it) * span, double(*it + 1) * span, true});
    for (const auto& [i, phase] : phases) {
        if (ready.contains(i) || phase == WindowPhase::failed || phase == WindowPhase::gap)
            continue;
        marks.push_back({double(i) * span, double(i + 1) * span, false});
    }
    return marks;
}

double normalizeSeekTarget(double target, double durationSeconds) {
    // Not a number seeks to the start rather than to nowhere.
    if (std::isnan(target) || target < 0)
        return 0;
    // Without a known duration an endless target has nowhere to go either.
    if (!std::isfinite(durationSeconds) || !(durationSeconds > 0))
        return std::isfinite(target) ? target : 0;
    const double micros = durationSeconds * 1e6;
    if (!std::isfinite(micros) || durationSeconds >= target)
        return target;
    // A duration of 12.3456789 with a target of 20 gives 12.345679.
    return std::round(micros) / 1e6;
}

}  // namespace orvelle
