#pragma once
// Live translation in the player: the PlayerTranslation that runs one
// TranslationSession for the open media and the user's language pair.
//
// A start checks, in order, that there is audio, a signed-in user, a media id
// and a usable duration; on a first run it asks for the target language
// once; then it replaces any running session with a new one built from the
// screen's facts (media id, route group, languages, window source, the
// container's extractor, metrics and offline store). A change of the language
// pair in the settings restarts a running session on its own.

#include "app/player/player_translation.h"
#include "ov_protocol/window_source.h"

#include <QMetaObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

namespace orvelle {

class AheadProbe;
class ScreenServices;
class OfflineCaptions;
class PlayerScreen;
class TranslationSession;
class ViewingTracker;
class WholeVideoPreparer;

// The route gate's name for the screen's media: its page, or its address,
// and the id it was resolved under at open.
QString playerRouteGroup(const PlaybackSource& source, const std::optional<QString>& baseMediaId,
                         const std::optional<QString>& mediaId);
// The fixed local source, or the page's window source for remote media.
WindowSource playerWindowSource(const PlaybackSource& source, const QString& title,
                                const std::optional<QString>& pageUrl);

struct SessionTranslationOptions {
    // Where finished windows are kept for offline use; none: nothing is kept.
    OfflineCaptions* offline = nullptr;
    // The first-run question of the target language: answers the chosen
    // code, or none when the question was dismissed. None: never asked.
    std::function<QCoro::Task<std::optional<QString>>(QStringList options)> askTargetLanguage;
    // Whether the user is signed in; none: the container's token decides.
    std::function<bool()> signedIn;
};

class SessionTranslation : public PlayerTranslation {
    Q_OBJECT
public:
    SessionTranslation(PlayerScreen& screen, SessionTranslationOptions options);
    ~SessionTranslation() override;

    QCoro::Task<std::optional<QString>> resolveMediaId(PlaybackSource source, double durationSeconds,
                                                       QString viewingKey) override;
    QCoro::Task<TranslateState> start(PlayerOpenFacts facts, bool automatic) override;
    void tick(bool playing, double position) override;
    std::optional<Cue> cueAt(double position) const override;
    std::optional<Cue> displayCueAt(double position) const override;
    bool windowReadyHere(std::int64_t window) const override;
    bool windowReady(std::int64_t window) const override;
    std::set<std::int64_t> readyWindows() const override;
    // Walks the windows ahead of `window` with the ahead probe of the
    // running translation.
    void probeAhead(std::int64_t window) override;
    bool running() const override { return _session != nullptr; }
    CaptionLanguages captionLanguages() const override;
    void dispose() override;

    // Ends translation (the user, the panel, a session change): the state becomes `off`.
    void stop() override;

    TranslationSession* session() const override { return _session.get(); }
    TranslateAttempt* attempt() const override { return _attempt.get(); }
    void abandonAttempt(const QString& reason) override;
    ViewingTracker* viewing() const override { return _viewing.get(); }
    void endViewing(const QString& reason) override;
    AheadProbe* aheadProbe() const;
    // The whole-video run of this media, whose prepared windows count as
    // ready here; none detaches.
    void setWholeVideo(WholeVideoPreparer* preparer);
    // The pair a running session must match: "<target>|<declared source>".
    QString languages() const;
    bool askingLanguage() const { return _askingLanguage; }
    std::optional<QString> sessionLanguages() const override {
        return _session ? std::optional<QString>(_sessionLanguages) : std::nullopt;
    }

private:
    void _startSession(const PlayerOpenFacts& facts, bool automatic);
    void _dropSession();
    // Starts the attempt's report of a new session ("switch" for the last one).
    void _startAttempt(const PlayerOpenFacts& facts, bool automatic);
    // The viewing report of the new attempt, sampling the screen while this session runs.
    void _startViewing();
    void _dropProbe();
    QCoro::Task<bool> _readyOnServer(std::int64_t window);
    void _onSettings();
    std::optional<QString> _sourceLanguage() const;
    QString _languageKey() const;
    bool _signedIn() const;

    PlayerScreen& _screen;
    ScreenServices& _services;
    SessionTranslationOptions _options;
    std::unique_ptr<TranslationSession> _session;
    // Shared with a dropped session until it is deleted: its job chains may
    // still report while they wind down.
    std::shared_ptr<TranslateAttempt> _attempt;
    // The viewing report of `_attempt`, from its start to `endViewing`.
    std::shared_ptr<ViewingTracker> _viewing;
    // Made at each start, disposed at each stop; a walk under way holds it
    // by a guarded pointer and ends at its next check.
    QPointer<AheadProbe> _aheadProbe;
    QPointer<WholeVideoPreparer> _wholeVideo;
    std::optional<PlayerOpenFacts> _facts;
    QString _sessionLanguages;
    bool _askingLanguage = false;
    bool _disposed = false;
    QMetaObject::Connection _settingsListener;
};

}  // namespace orvelle
