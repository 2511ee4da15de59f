#pragma once
// One cue as a subtitle source gives it: start and end in whole
// milliseconds from the start of the media, and its text.

#include <QString>

#include <cstdint>

namespace orvelle {

struct TimedText {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    QString text;

    friend bool operator==(const TimedText&, const TimedText&) = default;
};

}  // namespace orvelle
