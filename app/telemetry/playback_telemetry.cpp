#include "app/telemetry/playback_telemetry.h"

#include <algorithm>
#include <cmath>

namespace orvelle {

namespace {

constexpr qint64 kAskedWithinMs = 2000;
constexpr double kDaySeconds = 86400;

std::optional<bool> yesNo(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    const QString t = text->trimmed();
    if (t == QLatin1String("yes"))
        return true;
    if (t == QLatin1String("no"))
        return false;
    return std::nullopt;
}

double floorClamped(double value, double high) {
    if (!std::isfinite(value))
        return 0;
    return std::clamp(std::floor(value), 0.0, high);
}

std::string utf8(const QString& text) { return text.toStdString(); }

}  // namespace

void PauseLog::asked(const QString& by, qint64 nowMs) {
    _askedBy = by;
    _askedAt = nowMs;
}

void PauseLog::playing(bool isPlaying, bool visible, qint64 nowMs) {
    if (isPlaying) {
        _wasPlaying = true;
        _cause.reset();
        _askedBy.reset();
        return;
    }
    if (!_wasPlaying)
        return;
    _wasPlaying = false;
    if (_askedBy && _askedAt && nowMs - *_askedAt <= kAskedWithinMs)
        _cause = _askedBy;
    else
        _cause = visible ? QStringLiteral("other") : QStringLiteral("background");
}

void VoLog::note(const QString& text, qint64 nowMs) {
    const std::optional<bool> reading = yesNo(text);
    if (!reading || reading == _last)
        return;
    if (_last == true && !*reading)
        ++_losses;
    _last = reading;
    _changedAt = nowMs;
}

std::optional<qint64> VoLog::sinceChange(qint64 nowMs) const {
    if (!_changedAt)
        return std::nullopt;
    return nowMs - *_changedAt;
}

LocalStallProbe mpvStallProbe(const std::optional<QString>& currentAo, const std::optional<QString>& audioPts,
                              const std::optional<QString>& pausedForCache, const std::optional<QString>& coreIdle,
                              const std::optional<QString>& seeking, const std::optional<QString>& voConfigured,
                              const std::optional<QString>& currentVo, const std::optional<QString>& wid) {
    LocalStallProbe probe;
    if (currentAo)
        probe.ao = !currentAo->trimmed().isEmpty();
    probe.vo = yesNo(voConfigured);
    probe.cacheWait = yesNo(pausedForCache);
    probe.coreIdle = yesNo(coreIdle);
    probe.seeking = yesNo(seeking);
    if (audioPts) {
        bool ok = false;
        const double pts = audioPts->trimmed().toDouble(&ok);
        if (ok)
            probe.audioPts = pts;
    }
    if (currentVo)
        probe.voName = currentVo->trimmed();
    if (wid) {
        bool ok = false;
        const qlonglong id = wid->trimmed().toLongLong(&ok);
        if (ok)
            probe.wid = id > 0;
    }
    return probe;
}

QString stallErrorModule(const QString& module) {
    const QString head = module.section(QLatin1Char('/'), 0, 0).trimmed().toLower();
    if (head == QLatin1String("lavf") || head == QLatin1String("demux"))
        return QStringLiteral("demux");
    if (head == QLatin1String("file") || head == QLatin1String("stream"))
        return QStringLiteral("stream");
    for (const char* own : {"vd", "ad", "vo", "ao", "cplayer", "ffmpeg"})
        if (head == QLatin1String(own))
            return head;
    return QStringLiteral("other");
}

QString stallErrorHintOf(const QString& text) {
    const QString t = text.toLower();
    if (t.contains(QLatin1String("mediacodec")))
        return QStringLiteral("mediacodec");
    if (t.contains(QLatin1String("video_out")) || t.contains(QLatin1String("video output")))
        return QStringLiteral("vo_init");
    for (const char* word : {"surface", "egl", "opengl", "gpu context"})
        if (t.contains(QLatin1String(word)))
            return QStringLiteral("surface");
    if (t.contains(QLatin1String("codec")) || t.contains(QLatin1String("decod")))
        return QStringLiteral("decoder");
    return QStringLiteral("other");
}

QString stallVoNameOf(const QString& name) {
    const QString t = name.trimmed();
    if (t.isEmpty())
        return QStringLiteral("none");
    for (const char* own : {"gpu", "gpu-next", "null", "mediacodec_embed", "libmpv", "none", "other"})
        if (t == QLatin1String(own))
            return t;
    return QStringLiteral("other");
}

nlohmann::ordered_json localStallFacts(const LocalStallState& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    const char* state = !s.durationKnown ? "closed"
                        : s.ended        ? "ended"
                        : s.buffering    ? "buffering"
                        : s.playing      ? "playing"
                                         : "paused";
    out["stallState"] = state;
    out["stallVideo"] = s.video;
    out["stallAudio"] = s.audio;
    if (s.hwdec && !s.hwdec->isEmpty()) {
        const QString& h = *s.hwdec;
        const bool own = h == QLatin1String("no") || h == QLatin1String("mediacodec") ||
                         h == QLatin1String("mediacodec-copy") || h == QLatin1String("videotoolbox");
        out["stallHwdec"] = own ? utf8(h) : std::string("other");
    }
    if (s.errorCategory) {
        out["stallError"] = utf8(*s.errorCategory);
        out["stallErrorFrom"] = utf8(stallErrorModule(s.errorModule));
    }
    out["stallPositionSec"] = std::int64_t(floorClamped(s.position, kDaySeconds));
    out["stallForeground"] = s.foreground;
    if (s.probe) {
        const LocalStallProbe& p = *s.probe;
        if (p.ao)
            out["stallAo"] = *p.ao;
        if (p.vo)
            out["stallVo"] = *p.vo;
        if (p.cacheWait)
            out["stallCacheWait"] = *p.cacheWait;
        if (p.coreIdle)
            out["stallCoreIdle"] = *p.coreIdle;
        if (p.audioPts && std::isfinite(*p.audioPts))
            out["stallAudioPtsSec"] = std::int64_t(floorClamped(*p.audioPts, kDaySeconds));
        if (p.voName)
            out["stallVoName"] = utf8(stallVoNameOf(*p.voName));
        if (p.wid)
            out["stallWid"] = *p.wid;
        if (p.seeking)
            out["stallSeeking"] = *p.seeking;
    }
    if (s.voLog) {
        out["stallVoDrops"] = std::min(s.voLog->losses(), 99);
        if (const std::optional<qint64> since = s.voLog->sinceChange(s.nowMs))
            out["stallVoChangedSec"] = std::int64_t(floorClamped(double(*since) / 1000.0, kDaySeconds));
    } else {
        out["stallVoDrops"] = 0;
    }
    if (s.errorCategory)
        out["stallErrorHint"] = utf8(stallErrorHintOf(s.errorText));
    return out;
}

QString playbackIdleBy(bool autoTranslate, bool asked, bool languageChoiceOpen, bool opened, bool autoSkipped,
                       const QString& status, bool deferredInactive) {
    if (languageChoiceOpen)
        return QStringLiteral("language_choice");
    if (!opened)
        return QStringLiteral("opening");
    if (status == QLatin1String("needLogin"))
        return QStringLiteral("need_login");
    if (status == QLatin1String("unsupported"))
        return QStringLiteral("unsupported");
    if (status == QLatin1String("noAudio"))
        return QStringLiteral("no_audio");
    if (deferredInactive)
        return QStringLiteral("inactive");
    if (status != QLatin1String("off"))
        return QStringLiteral("other");
    if (autoSkipped)
        return QStringLiteral("skipped");
    if (!asked)
        return QStringLiteral("not_requested");
    if (!autoTranslate)
        return QStringLiteral("auto_off");
    return QStringLiteral("other");
}

}  // namespace orvelle
