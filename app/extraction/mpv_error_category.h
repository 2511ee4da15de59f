#pragma once
// A few enumerable words for what a libmpv error log line is about, so that
// failures can be counted and routed without passing the raw text on.

#include <QString>

#include <optional>

namespace orvelle {

// The category of a libmpv log text and its module prefix, such as
// "unrecognized_format", "no_streams", "audio_codec_unsupported",
// "open_failed", "stream_error" or "mpv_error". Never fails.
QString mpvErrorCategory(const QString& text, const std::optional<QString>& prefix);

}  // namespace orvelle
