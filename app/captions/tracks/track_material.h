#pragma once
// Track material: a subtitle track checked against the limits of one window
// job and offered for translation instead of the media's audio.
//
//   auto cues = readSubtitleFileNow(path);                       // subtitle_file.h
//   TrackMaterial m = sidecarMaterial(videoMediaId, cues, declaredLanguage, fileName, duration);
//   std::vector<Cue> sent = m.window(windowRange(1, duration));  // cut to 30..60 s
//
// Every function here is pure and synchronous. Refusals are FormatErrors:
// TrackCuesInvalid (message "track_unavailable" or "track_budget", with a
// `reason`), and the plain "track_budget" of sidecarMaterial for an empty or
// over-long list.

#include "app/captions/tracks/timed_text.h"
#include "app/core/base/value_errors.h"
#include "ov_protocol/cue.h"
#include "ov_protocol/window_grid.h"

#include <QString>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace orvelle {

// Limits of a track and of the part of it that one window job carries.
inline constexpr std::size_t kTrackMaxCues = 20'000;
inline constexpr std::int64_t kTrackEndSlackMs = 2'000;
inline constexpr qsizetype kTrackCueMaxLength = 2'000;
inline constexpr std::int64_t kTrackWindowMaxCues = 200;
inline constexpr std::int64_t kTrackWindowMaxText = 10'000;
inline constexpr std::int64_t kTrackWindowMaxJsonBytes = 204'800;

// Why checkedTrackCues refused a track. The message is "track_unavailable"
// (reasons "empty", "cue_time", "end_over", "cue_text") or "track_budget"
// (reason "budget").
class TrackCuesInvalid : public FormatError {
public:
    TrackCuesInvalid(const QString& message, QString reason);
    const QString& reason() const { return _reason; }

private:
    QString _reason;
};

// The cues sorted by start, then end (equal cues keep their input order),
// after checking every limit against the media's `duration` in seconds:
// at most 20,000 cues; each starts at 0 or later, ends after its start and
// at most 2 s after the media; each text is not blank and at most 2,000 code
// units; every 30-second window of the grid is touched by at most 200 cues
// with at most 10,000 code units of text and 204,800 bytes of cue JSON.
// Throws TrackCuesInvalid at the first offending cue or window.
std::vector<TimedText> checkedTrackCues(const std::vector<TimedText>& cues, double duration);

// A checked track ready for translation. Immutable; copies share the cues.
class TrackMaterial {
public:
    // "lp": the id derives from the played media (a file's own tracks, sidecar
    // files). "web": the id derives from the track's content (web and HLS tracks).
    static inline const QString kLocal = QStringLiteral("lp");
    static inline const QString kWeb = QStringLiteral("web");

    // `cues` must be the result of checkedTrackCues.
    TrackMaterial(QString id, std::optional<QString> language, QString name, QString kind, QVariant binding,
                  QVariant trackToken, std::vector<TimedText> cues);

    // Names the track's content; the media id of the translation made from it.
    const QString& id() const { return _id; }
    const std::optional<QString>& language() const { return _language; }
    const QString& name() const { return _name; }
    const QString& kind() const { return _kind; }
    // Carried unchanged for the web-page translation; null when none.
    const QVariant& binding() const { return _binding; }
    const QVariant& trackToken() const { return _trackToken; }
    const std::vector<TimedText>& cues() const { return *_cues; }

    // The cues that overlap `range`, in the order of cues(), each cut to the
    // window and without source text.
    std::vector<Cue> window(const WindowRange& range) const;
    // The same material with another binding.
    TrackMaterial withBinding(QVariant binding) const;

private:
    QString _id;
    std::optional<QString> _language;
    QString _name;
    QString _kind;
    QVariant _binding;
    QVariant _trackToken;
    std::shared_ptr<const std::vector<TimedText>> _cues;
};

// Material of a subtitle file beside a local video: the video's media id,
// the language the user declared for the video's speech (or none), the
// file's name and the video's duration in seconds. Equal cues are kept once.
// The id is "private-sidecar:sidecar-v1:sha256:" and the SHA-256 of the
// video's media id, the normalised language and the cues: the file's name
// does not enter it.
TrackMaterial sidecarMaterial(const QString& videoMediaId, const std::vector<TimedText>& cues,
                              const std::optional<QString>& language, const QString& name, double duration);

// Material of a track found in a web stream; the id is 24 hex digits of a
// SHA-256 over the language, the name and the cues.
TrackMaterial webTrackMaterial(const std::vector<TimedText>& cues, const std::optional<QString>& language,
                               const QString& name, double duration, QVariant binding = {},
                               QVariant trackToken = {});

// The language of a web track: the trimmed, lower-cased tag when it is a
// language tag, otherwise none.
std::optional<QString> webTrackLanguage(const std::optional<QString>& language);

}  // namespace orvelle
