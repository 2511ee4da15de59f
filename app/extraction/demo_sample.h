#pragma once
// The built-in demo sample: a short clip that ships with ready-made
// translated captions, so that a signed-out user sees what translated
// captions look like before any translation job has run.

#include "ov_protocol/cue.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <qcorotask.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace orvelle {

// Who made the demo clip and under which licence, as its manifest says.
struct DemoCredit {
    QString title;
    QString holder;
    QString site;
    QString licence;
};

// The demo captions of one language, cues in order of their start times.
struct DemoCaptions {
    QString lang;
    std::vector<Cue> cues;
    // The clip's credit; none when the manifest gives no complete one.
    std::optional<DemoCredit> credit;

    // A caption file ("ov-demo-captions-v1" of the demo clip); nothing when
    // anything about it is wrong. `language` stands in for a missing "lang".
    static std::optional<DemoCaptions> parse(const QString& text, const QString& language);

    // The first cue with start <= seconds < end, looking no further than the
    // first cue that starts after `seconds`.
    std::optional<Cue> cueAt(double seconds) const;
};

class DemoSample : public QObject {
    Q_OBJECT
public:
    // Reads the text of an asset by its path inside the asset bundle; throws
    // when the asset cannot be read.
    using AssetReader = std::function<QCoro::Task<QString>(QString assetPath)>;

    // Where the manifest and caption files live in the asset bundle.
    static constexpr const char* assetFolder = "assets/demo/tears-of-steel/v2/";

    // `mediaDigest`: the clip's SHA-256 fixed in the build, which the manifest
    // must repeat. `appSupportDir` is kept for the container's sake; no load
    // uses it. Without a reader, assets are read from the program's resources.
    explicit DemoSample(QString mediaDigest, std::function<QString()> appSupportDir = {},
                        AssetReader reader = {}, QObject* parent = nullptr);

    // The content-fingerprint media id of the demo clip, fixed in the build.
    static QString demoMediaId();
    static bool isSample(const QString& mediaId);
    // The language the demo shows for a target: the target unless it is some
    // English, else the first non-English option, else "es".
    static QString languageFor(const QString& target, const QStringList& options);

    const QString& mediaDigest() const { return _mediaDigest; }

    // The captions for a language, or nothing (see lastFailure). Successful
    // loads are kept per requested language.
    QCoro::Task<std::optional<DemoCaptions>> captions(QString language);

    // "captions_read", "captions_manifest", "captions_lang", "captions_sha" or
    // "captions_parse" for the last load that failed; reset by every load
    // that misses the cache.
    const std::optional<QString>& lastFailure() const { return _lastFailure; }

private:
    QCoro::Task<QString> _read(QString name);

    QString _mediaDigest;
    std::function<QString()> _appSupportDir;
    AssetReader _reader;
    std::map<QString, DemoCaptions> _cache;
    std::optional<QString> _lastFailure;
};

// The player screen's companion for one playback of the demo clip: loads the
// demo captions for the user's language, answers the caption at a position
// while the user is signed out and no translation session runs, and records
// the demo's once-only events ("unavailable", "shown", "completed",
// "signed_in").
class DemoPlayback : public QObject {
    Q_OBJECT
public:
    using EventSink = std::function<void(const QString& event, const std::optional<QString>& detail)>;

    DemoPlayback(DemoSample* sample, EventSink onEvent, QObject* parent = nullptr);

    // Whether captions are loaded afterwards; false at once for other media or
    // a signed-in user.
    QCoro::Task<bool> load(QString mediaId, QString language, bool signedIn);
    std::optional<Cue> cueAt(bool sessionActive, bool signedIn, double seconds);
    bool needsReload(const QString& language, bool signedIn) const;
    void completed(bool sessionActive, bool signedIn);
    void authChanged(bool signedIn);

    bool hasCaptions() const { return _captions.has_value(); }
    const std::optional<DemoCaptions>& captions() const { return _captions; }

private:
    void _recordOnce(const QString& event, const std::optional<QString>& detail = std::nullopt);

    QPointer<DemoSample> _sample;
    EventSink _onEvent;
    std::optional<DemoCaptions> _captions;
    std::optional<QString> _lastLanguage;
    QSet<QString> _recorded;
};

}  // namespace orvelle
