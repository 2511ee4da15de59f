/*
 * Sorts a libmpv log line into one of a fixed set of words. Phrases in the lower-cased text are
 * tried first, and the module prefix mostly decides only when no phrase fits. The first match
 * wins, so the order of the tests is part of the result.
 */
#include "app/extraction/mpv_error_category.h"

#include <initializer_list>

namespace orvelle {

namespace {

// The comparison is case-sensitive and the caller lowers the text, so needles must be written in
// lower case.
bool containsAny(const QString& text, std::initializer_list<const char*> needles) {
    for (const char* needle : needles)
        if (text.contains(QLatin1String(needle)))
            return true;
    return false;
}

}  // namespace

QString mpvErrorCategory(const QString& rawText, const std::optional<QString>& prefix) {
    const QString text = rawText.toLower();
    const QString p = prefix.value_or(QString());
    // Any prefix but "ad", a missing one included, counts as video: "no decoder" without a prefix
    // gives "video_codec_unsupported".
    const QString kind = p == QLatin1String("ad") ? QStringLiteral("audio") : QStringLiteral("video");

    if (containsAny(text, {"unrecognized file format", "recognize file format", "format not supported"}))
        return QStringLiteral("unrecognized_format");
    if (containsAny(text, {"no video or audio", "no streams"}))
        return QStringLiteral("no_streams");
    if (containsAny(text, {"initialize a decoder", "could not open codec", "no decoder"}))
        return kind + QStringLiteral("_codec_unsupported");
    if (containsAny(text, {"hardware decod", "hwdec"}))
        return QStringLiteral("hwdec_failed");
    if (containsAny(text, {"audio device", "audio output"}))
        return QStringLiteral("audio_output");
    if (containsAny(text, {"video_out", "video output", "(--vo)"}))
        return QStringLiteral("video_output");
    if (containsAny(text, {"failed to open", "cannot open", "no such file"}))
        return QStringLiteral("open_failed");
    if (containsAny(text, {"permission denied", "access denied"}))
        return QStringLiteral("access_denied");
    // Must stay below the codec and hardware tests, whose phrases also contain "decod": "hardware
    // decoding failed" would otherwise end as a decode error.
    if (text.contains(QLatin1String("decod"))) {
        if (p == QLatin1String("vd") || p == QLatin1String("ad"))
            return kind + QStringLiteral("_decode_error");
        return QStringLiteral("decode_error");
    }
    // "ad" is left out so that an audio decoder's own failure falls through to
    // "audio_decode_error".
    if (p != QLatin1String("ad") && text.contains(QLatin1String("audio")) && text.contains(QLatin1String("fail")))
        return QStringLiteral("audio_output");
    if (p == QLatin1String("vd"))
        return QStringLiteral("video_decode_error");
    if (p == QLatin1String("ad"))
        return QStringLiteral("audio_decode_error");
    if (p == QLatin1String("stream") || p == QLatin1String("file"))
        return QStringLiteral("stream_error");
    if (p == QLatin1String("ffmpeg"))
        return QStringLiteral("network_error");
    return QStringLiteral("mpv_error");
}

}  // namespace orvelle
