#pragma once
// A video whose picture this machine cannot decode while its sound plays:
// the screen waits a short while for a picture, then plays the sound alone
// with a notice over the black video area.

#include <QString>

namespace orvelle {

// The verdict after a decoder-start error; its name is its wire name.
enum class VideoDecodeAfterError { pending, recovered, failed };
QString videoDecodeAfterErrorName(VideoDecodeAfterError verdict);

// A video decoder that could not start: "video_codec_unsupported" or "hwdec_failed".
bool isVideoDecoderInitError(const QString& category);

// The verdict of one poll with a known duration: `recovered` with a picture
// (width at least 1), `failed` when the media has a video track but libmpv
// has no current one, else `pending`.
VideoDecodeAfterError videoDecodeVerdict(int width, bool videoTrackKnown, const QString& currentVideoId);

}  // namespace orvelle
