#pragma once
// The timeline's marks: the 30-second windows whose captions are ready or
// being made, as the seek bar paints them and as its hover text reads them,
// and the clamp every user seek passes through.

#include "app/core/base/segment_status.h"
#include "app/core/base/window_phase.h"

#include <QHashFunctions>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace orvelle {

// A marked span of the timeline, in media seconds.
struct SegmentMark {
    double start = 0;
    double end = 0;
    bool ready = false;

    friend bool operator==(const SegmentMark&, const SegmentMark&) = default;
};

size_t qHash(const SegmentMark& mark, size_t seed = 0) noexcept;

// Sorted by start; touching or overlapping marks of the same readiness joined.
std::vector<SegmentMark> mergeSegmentMarks(std::vector<SegmentMark> marks);

// The status of the first mark (in list order) with start <= t < end; none
// outside every mark.
SegmentStatus segmentStatusAt(const std::vector<SegmentMark>& marks, double t);

// The windows of `ready` below `windowCount` first (ascending), then the
// windows of `phases` that are not ready and neither failed nor a gap
// (pending). Every mark spans its whole window, so the last may end after the
// media. Only the two collections are walked: a declared duration of any
// length costs nothing.
std::vector<SegmentMark> buildSeekMarks(std::int64_t windowCount,
                                        const std::map<std::int64_t, WindowPhase>& phases,
                                        const std::set<std::int64_t>& ready);

// A negative target becomes 0; one beyond a known duration becomes the
// duration, rounded to whole microseconds. Unknown (0, infinite) durations
// leave the target as it is.
double normalizeSeekTarget(double target, double durationSeconds);

}  // namespace orvelle
