#pragma once
// The caption status of one seek-bar segment.

namespace orvelle {

enum class SegmentStatus { ready, pending, none };

}  // namespace orvelle
