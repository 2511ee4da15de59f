/*
 * Runs live translation for the player by owning one translation session at a time, together with
 * its attempt report, viewing report and ahead probe. A start passes a chain of checks, may wait
 * for the user's choice of language, then drops the old session and builds a new one from the
 * facts it was given. Ticks and cue lookups are forwarded to that session, while readiness is
 * merged from the session, the whole-video run and the probe. A settings change goes back through
 * the same start. Teardown is deferred to the event loop, because coroutines may still be running
 * on the dropped objects.
 */
#include "app/player/session_translation.h"

#include "app/core/base/async.h"
#include "app/core/store/app_settings.h"
#include "app/player/audio_track_choice.h"
#include "app/player/player_attempt_reports.h"
#include "app/player/player_screen.h"
#include "app/player/screen_services.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/translate_attempt.h"
#include "app/telemetry/viewing_tracker.h"
#include "app/translation/ahead_probe.h"
#include "app/translation/media_id_resolution.h"
#include "app/translation/remote_media_id.h"
#include "app/translation/route_gate.h"
#include "app/translation/translation_session.h"
#include "app/translation/whole_video_preparer.h"
#include "app/translation/whole_video_runs.h"
#include "app/web/page_window_source.h"

#include <cmath>

namespace orvelle {

SessionTranslation::SessionTranslation(PlayerScreen& screen, SessionTranslationOptions options)
    : _screen(screen), _services(screen.services()), _options(std::move(options)) {
    _settingsListener = _services.settings().addListener(this, [this] { _onSettings(); });
}

SessionTranslation::~SessionTranslation() { dispose(); }

QCoro::Task<std::optional<QString>> SessionTranslation::resolveMediaId(PlaybackSource source, double durationSeconds,
                                                                       QString viewingKey) {
    // A local source is resolved from its location alone: it gets no origin, and the context keeps
    // no remote steps.
    MediaIdSource what{source.location, std::nullopt};
    MediaIdContext context;
    if (!source.isLocal()) {
        what.origin = source.pageUri->toString(QUrl::FullyEncoded);
        // The screen has no page address of its own, declared durations or
        // proof to give: a remote source is named by its content alone.
        RemoteMediaIdOptions remote;
        if (source.kind)
            remote.kind = *source.kind == MediaKind::hls ? RemoteMediaKind::hls : RemoteMediaKind::progressive;
        remote.policy = _screen.operationPolicy();
        remote.durationSeconds = durationSeconds;
        remote.viewingKey = viewingKey;
        context.remote = remoteMediaIdSteps(_services.metrics(), std::move(remote));
    }
    auto resolving = orvelle::resolveMediaId(_services.metrics(), std::move(what), std::move(context));
    co_return co_await std::move(resolving);
}

// The facts of the latest start win over the screen, so the language is looked up for the media
// that start was given. Before the first start only the screen can name it.
QString SessionTranslation::_languageKey() const {
    return videoLanguageKey(_facts ? _facts->libraryKey : _screen.libraryKey());
}

// The settings answer an empty string when nothing is declared; that becomes none here, so callers
// can tell it from a language code.
std::optional<QString> SessionTranslation::_sourceLanguage() const {
    const QString declared = _services.settings().sourceLanguageFor(_languageKey());
    if (declared.isEmpty())
        return std::nullopt;
    return declared;
}

bool SessionTranslation::_signedIn() const {
    return _options.signedIn ? _options.signedIn() : _services.canTranslate();
}

// With target "de" and declared source "en" this gives "de|en", and "de|" when no source is
// declared. The string is compared as a whole to detect a changed pair.
QString SessionTranslation::languages() const {
    return _services.settings().targetLanguage() + QLatin1Char('|') + _sourceLanguage().value_or(QString());
}

// Each pass of the loop repeats all the checks, because the wait for the user's answer can outlast
// the sign-in, the media id or this object. The loop is left by a return, and a new session is
// started only at its very end.
QCoro::Task<TranslateState> SessionTranslation::start(PlayerOpenFacts facts, bool automatic) {
    QPointer<SessionTranslation> self(this);
    for (;;) {
        if (_disposed)
            co_return TranslateState::off;
        // A changed declared language first rebuilds the subtitle track, which
        // renames the media; a track that cannot be rebuilt ends the start.
        if (!_screen.refreshEmbeddedLanguage(automatic))
            co_return running() ? TranslateState::on : TranslateState::off;
        // The refresh above may have replaced the subtitle track, so the caller's copy of the
        // material and its id are brought up to date before they are stored and checked.
        if (facts.material && _screen.tracks().material) {
            facts.material = _screen.tracks().material;
            facts.mediaId = facts.material->id();
        }
        // Stored before the remaining checks, since the language key and the server lookups read
        // the media from here. A start that ends early below therefore still leaves its facts
        // behind.
        _facts = facts;
        // A subtitle track is enough without audio, as it is translated from its text.
        if (!facts.hasAudio && !facts.material)
            co_return TranslateState::noAudio;
        if (!_signedIn())
            co_return TranslateState::needLogin;
        // The session setup dereferences the media id without a check of its own, so this test
        // must stay ahead of it. A duration that is zero, negative, infinite or not a number is
        // refused too.
        if (!facts.mediaId || !std::isfinite(facts.durationSeconds) || facts.durationSeconds <= 0)
            co_return TranslateState::unsupported;
        // A second start while the question is open leaves the first to finish.
        if (_askingLanguage)
            co_return running() ? TranslateState::on : TranslateState::off;
        if (_services.needsTargetLanguageChoice() && _options.askTargetLanguage) {
            // Remembered so that the answer can be matched against the media it was asked for.
            const std::optional<QString> askedFor = _screen.mediaId();
            _askingLanguage = true;
            std::optional<QString> chosen;
            try {
                QStringList offered = _services.settings().targetLanguageOptions();
                auto asking = _options.askTargetLanguage(std::move(offered));
                chosen = co_await std::move(asking);
            } catch (...) {
                // The flag has to fall on failure as well: left set, it would turn back later
                // starts that get this far and mute the settings listener. The object may have
                // gone during the wait, hence the guard.
                if (self)
                    _askingLanguage = false;
                throw;
            }
            // No member may be touched after the wait until this has passed, not even `_disposed`.
            if (!self)
                co_return TranslateState::off;
            // Stored while still asking, so that the settings listener does
            // not restart a session for the change this start makes itself.
            if (chosen && !_disposed)
                _services.settings().setTargetLanguage(*chosen);
            _askingLanguage = false;
            if (_disposed)
                co_return TranslateState::off;
            // Signed out meanwhile, or the media renamed (another track or
            // audio track chosen): the start decides again from the top.
            if (_screen.mediaId() != askedFor) {
                // The facts passed in describe the earlier media, so they are read afresh before
                // the checks run again.
                facts = _screen.translationFacts();
                continue;
            }
            // The next pass reaches the sign-in check at the top and answers needLogin from there,
            // unless an earlier check ends it first.
            if (!_signedIn())
                continue;
        }
        _startSession(facts, automatic);
        co_return TranslateState::on;
    }
}

// Closes the reports of the previous attempt before `_attempt` is overwritten. By now the old
// session has been dropped, and _dropSession has tied the old attempt to that session's lifetime.
void SessionTranslation::_startAttempt(const PlayerOpenFacts& facts, bool automatic) {
    abandonAttempt(QStringLiteral("switch"));
    _screen._endViewing(QStringLiteral("switch"));
    _screen.openReport().beforeAttempt();
    const PlaybackSource& source = facts.source;
    const std::optional<QString> siteHost = _screen._pageSiteHost();
    AttemptStart start;
    start.mediaId = facts.mediaId;
    _attempt = _services.analytics().startAttempt(source.isLocal() ? QStringLiteral("local")
                                                                   : QStringLiteral("app_player"),
                                                  automatic, siteHost, start);
    _screen._playbackTranslationStarted();
    _startViewing();
}

// The sampler is kept by the tracker, which may outlive the screen or this object, so it captures
// guarded pointers and answers none once either is gone.
void SessionTranslation::_startViewing() {
    _viewing = _services.analytics().viewingOf(_attempt);
    QPointer<PlayerScreen> screen(&_screen);
    QPointer<SessionTranslation> self(this);
    _viewing->setSampler([screen, self]() -> std::optional<ViewingSample> {
        // Nothing to read once the session is gone.
        if (!screen || !self || !self->_session)
            return std::nullopt;
        return screen->_viewingSample(*self->_session, screen->position());
    });
}

void SessionTranslation::endViewing(const QString& reason) {
    // Taken out of the member before the report is sent, so a second call finds nothing and the
    // viewing ends once.
    const std::shared_ptr<ViewingTracker> viewing = std::move(_viewing);
    _viewing.reset();
    if (!viewing)
        return;
    std::optional<ViewingSample> last;
    // A last sample needs a living session, so callers that want one must end the viewing before
    // they drop the session. Only the reason "completed" passes true along with the sample; others
    // leave that argument unset.
    if (_session)
        last = _screen._viewingSample(*_session, _screen.position(),
                                      reason == QLatin1String("completed") ? std::optional<bool>(true) : std::nullopt);
    viewing->endWith(reason, last);
}

// Resetting the pointer at the end makes a repeated call do nothing, so an attempt is abandoned
// here at most once.
void SessionTranslation::abandonAttempt(const QString& reason) {
    if (!_attempt)
        return;
    _attempt->abandon(reason);
    // The session was given a raw pointer to the attempt. The lambda's shared copy lives as long
    // as the connection, which ends with the session, so the attempt cannot go first.
    if (_session)
        connect(_session.get(), &QObject::destroyed, [kept = _attempt] { (void)kept; });
    _attempt.reset();
}

// The order matters: the old session is dropped while its attempt is still held, the new attempt
// exists before the configuration takes its address, and the configuration is complete before it
// is moved into the session.
void SessionTranslation::_startSession(const PlayerOpenFacts& facts, bool automatic) {
    _dropSession();
    _startAttempt(facts, automatic);
    // The pair this session was built for; _onSettings compares the current pair with it to decide
    // on a restart.
    _sessionLanguages = languages();

    const PlaybackSource& source = facts.source;
    TranslationSession::Config config;
    config.mediaId = *facts.mediaId;
    config.mediaSource = source.location;
    config.duration = facts.durationSeconds;
    config.allowPausedPrefetch = _services.speed().pausedStartPrefetch;
    // The limits held now, and afresh for a session that started without any.
    config.prefetch = _services.watchPrefetch();
    ScreenServices* services = &_services;
    // Asked again through the services rather than copied, so limits that arrive later can still
    // be picked up.
    config.prefetchSupplier = [services] { return services->watchPrefetch(); };
    config.gatewayServed = !source.isLocal();
    config.routeGroup = playerRouteGroup(source, facts.baseMediaId, facts.mediaId);
    config.sourceLanguage = _sourceLanguage();
    // A subtitle track is translated in its own language, and no audio is captured.
    if (facts.material) {
        config.sourceLanguage = facts.material->language();
        config.material = facts.material;
    }
    // The audio route of a track other than the file's default one extracts that track.
    if (!facts.material)
        config.audioTrackId = audioTrackIdOf(facts.mediaId);
    config.targetLanguage = _services.targetLanguage();
    config.windowSource = playerWindowSource(source, _screen.title(), _screen.pageUrl());
    config.offline = _options.offline;
    config.failureScenes = _services.failureScenes();
    // A plain pointer without ownership. What keeps it valid is the shared copy tied to the
    // session's destruction in _dropSession and abandonAttempt.
    config.attempt = _attempt.get();

    // A whole-video run of another route of this media gives way before the
    // session claims its route, so that the claim does not wait on it.
    if (WholeVideoRuns* runs = _services.wholeVideoRuns())
        runs->stopConflictingRoute(config.routeGroup, _screen.routeMaterial());

    OvApiClient client = _services.api().withPolicy(_screen.operationPolicy());
    _session = std::make_unique<TranslationSession>(std::move(client), &_services.extractor(), _services.metrics(),
                                                    std::move(config));
    connect(_session.get(), &TranslationSession::changed, this, &PlayerTranslation::changed);
    // The playback clock's facts for the attempt's abandon report, while the screen lives.
    QPointer<PlayerScreen> screen(&_screen);
    // Guarded because the attempt can outlast the session; after that the clock is asked with a
    // null session.
    QPointer<TranslationSession> clockSession(_session.get());
    _attempt->setClockFacts([screen, clockSession]() -> std::optional<Analytics::Json> {
        if (!screen)
            return std::nullopt;
        return screen->_abandonClock(clockSession.data());
    });

    const RuntimePolicy& policy = _screen.operationPolicy();
    QPointer<SessionTranslation> self(this);
    // The guarded pointer is checked before the lookup begins; after the wait only the local
    // result is used, so this object may vanish meanwhile.
    AheadProbe::ReadyOnServer readyOnServer = [self](std::int64_t window) -> QCoro::Task<bool> {
        if (!self)
            co_return false;
        auto asking = self->_readyOnServer(window);
        const bool ready = co_await std::move(asking);
        co_return ready;
    };
    // Parented to this object as a fallback for its lifetime; _dropProbe normally disposes of it
    // sooner. The window count gives the walk its end.
    _aheadProbe = new AheadProbe(std::move(readyOnServer), policy.count("app", "aheadWindows"),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(policy.duration("app", "aheadRetryMs")),
                                 windowCountForDuration(facts.durationSeconds), Clock::system(), this);
    connect(_aheadProbe.data(), &AheadProbe::changed, this, &PlayerTranslation::changed);

    emit changed();
}

// The id from open is preferred, and the current id serves when there is none. Choosing another
// track renames the media but should leave it in the same group.
QString playerRouteGroup(const PlaybackSource& source, const std::optional<QString>& baseMediaId,
                         const std::optional<QString>& mediaId) {
    const std::optional<QString> page =
        source.pageUri ? std::optional<QString>(source.pageUri->toString()) : std::nullopt;
    return routeGroupFor(page, !source.isLocal(), source.location, baseMediaId ? baseMediaId : mediaId);
}

WindowSource playerWindowSource(const PlaybackSource& source, const QString& title,
                                const std::optional<QString>& pageUrl) {
    if (source.isLocal())
        return WindowSource::local();
    // Without the page's own address the media's address names the site,
    // but nothing of it may pass for a page.
    PageWindowSourceOptions options;
    options.title = title;
    options.mediaAddress = !pageUrl;
    // A remote source without a page URL must carry `pageUri`, which is dereferenced here; local
    // sources have returned before this.
    const std::optional<QString> address = pageUrl ? pageUrl : std::optional<QString>(source.pageUri->toString());
    return windowSourceForPage(address, options);
}

// The member is cleared before the probe is disposed, so anything that runs during disposal
// already sees no probe. Deletion waits for the event loop, as a walk may still be under way.
void SessionTranslation::_dropProbe() {
    if (AheadProbe* probe = _aheadProbe.data()) {
        _aheadProbe.clear();
        probe->dispose();
        probe->deleteLater();
    }
}

AheadProbe* SessionTranslation::aheadProbe() const { return _aheadProbe.data(); }

void SessionTranslation::setWholeVideo(WholeVideoPreparer* preparer) { _wholeVideo = preparer; }

// Asks the server about a single window of the media in `_facts`. Without a media id or a usable
// duration there is no window range to ask for, and the answer is false.
QCoro::Task<bool> SessionTranslation::_readyOnServer(std::int64_t window) {
    if (!_facts || !_facts->mediaId || !isUsableDuration(_facts->durationSeconds))
        co_return false;
    // The client starts a refresh of the client configuration, not awaited.
    OvApiClient client = _services.api();
    WindowQuery query;
    query.mediaId = *_facts->mediaId;
    query.range = windowRange(window, _facts->durationSeconds);
    query.duration = _facts->durationSeconds;
    query.tgtLang = _services.settings().targetLanguage();
    const bool isTrack = _facts->material.has_value();
    // A running session's own source language comes first, so the lookup matches what that session
    // works with. Without one, a subtitle track gives its language, and audio falls back to the
    // declared one.
    query.srcLang = _session  ? _session->sourceLanguage()
                    : isTrack ? _facts->material->language()
                              : _sourceLanguage();
    auto asking = lookupReadyWindow(client, query, isTrack);
    const bool ready = co_await std::move(asking);
    co_return ready;
}

// The walk runs as a task of the screen and can outlive this object, so the readiness check it is
// handed goes through a guarded pointer and answers false afterwards.
void SessionTranslation::probeAhead(std::int64_t window) {
    AheadProbe* probe = _aheadProbe.data();
    if (!probe || _disposed)
        return;
    QPointer<SessionTranslation> self(this);
    AheadProbe::ReadyHere readyHere = [self](std::int64_t w) { return self && self->windowReadyHere(w); };
    _screen.tasks().start(probe->probe(window, std::move(readyHere)), "ahead probe");
}

bool SessionTranslation::windowReady(std::int64_t window) const {
    return windowReadyHere(window) || (_aheadProbe && _aheadProbe->foundReady(window));
}

// A union of three sources; the set absorbs windows known to more than one. A window without
// speech counts as ready, because there is nothing left to translate in it.
std::set<std::int64_t> SessionTranslation::readyWindows() const {
    std::set<std::int64_t> ready;
    if (_wholeVideo)
        for (const auto& [window, outcome] : _wholeVideo->prepared())
            if (_wholeVideo->isReady(window))
                ready.insert(window);
    if (_session)
        for (const auto& [window, view] : _session->windows())
            if (view && (view->phase == WindowPhase::ready || view->phase == WindowPhase::noSpeech))
                ready.insert(window);
    if (_aheadProbe)
        ready.insert(_aheadProbe->readyWindows().begin(), _aheadProbe->readyWindows().end());
    return ready;
}

// Leaves `_attempt` in place for the caller to abandon. The probe goes first, and without a
// session that is all that happens.
void SessionTranslation::_dropSession() {
    _dropProbe();
    if (!_session)
        return;
    // Cut before the disposal, so that the old session winding down no longer raises this object's
    // `changed`.
    disconnect(_session.get(), nullptr, this, nullptr);
    _session->dispose();
    // The owner may let go of the attempt right after this, while the session still points to it
    // until its deferred deletion.
    if (_attempt)
        connect(_session.get(), &QObject::destroyed, [kept = _attempt] { (void)kept; });
    // The chains still running hold the session by a guarded pointer and end
    // at their next check; the object goes once control returns to the loop.
    _session.release()->deleteLater();
}

// The viewing ends first, while the session is there to give a last sample. The signals come last,
// so listeners find `running()` false.
void SessionTranslation::stop() {
    if (_disposed)
        return;
    _screen._endViewing(QStringLiteral("stop"));
    _dropSession();
    abandonAttempt(QStringLiteral("stop"));
    emit changed();
    emit stateChanged(TranslateState::off);
}

void SessionTranslation::_onSettings() {
    if (_disposed || !_session || !_facts || _askingLanguage)
        return;
    // The listener is not told which setting changed, so the pair is compared: going from "de|en"
    // to "fr|en" restarts, while an unrelated setting does not.
    if (languages() == _sessionLanguages)
        return;
    // The user changed the language pair: the running session restarts with it.
    QPointer<SessionTranslation> self(this);
    PlayerOpenFacts facts = *_facts;
    // The lambda captures nothing and takes its values as parameters, which live in the
    // coroutine's frame. Captures would die with the temporary lambda at the end of this
    // statement, while the task may still be waiting.
    _screen.tasks().start(
        [](QPointer<SessionTranslation> self, PlayerOpenFacts facts) -> QCoro::Task<> {
            if (!self)
                co_return;
            auto starting = self->start(std::move(facts), true);
            const TranslateState state = co_await std::move(starting);
            // start() returns its state without emitting it, and no caller is waiting for this
            // restart, so the result is announced here.
            if (self && !self->_disposed)
                emit self->stateChanged(state);
        }(self, std::move(facts)),
        "player translation restart");
}

void SessionTranslation::tick(bool playing, double position) {
    if (_session)
        _session->tick(playing, position);
}

std::optional<Cue> SessionTranslation::cueAt(double position) const {
    return _session ? _session->cueAt(position) : std::nullopt;
}

std::optional<Cue> SessionTranslation::displayCueAt(double position) const {
    return _session ? _session->displayCueAt(position) : std::nullopt;
}

// Leaves out what the ahead probe found on the server; windowReady adds that. A window the session
// has not listed is not ready.
bool SessionTranslation::windowReadyHere(std::int64_t window) const {
    if (_wholeVideo && _wholeVideo->isReady(window))
        return true;
    if (!_session)
        return false;
    const auto& windows = _session->windows();
    const auto it = windows.find(window);
    return it != windows.end() &&
           (it->second->phase == WindowPhase::ready || it->second->phase == WindowPhase::noSpeech);
}

CaptionLanguages SessionTranslation::captionLanguages() const {
    if (!_session)
        return {};
    return {_session->sourceLanguage().value_or(QString()), _session->targetLanguage()};
}

// Also called by the destructor, so a second call must do nothing. The flag is set first, which
// lets a start that resumes later see it and end instead of building a session. Unlike stop(), it
// emits no signals.
void SessionTranslation::dispose() {
    if (_disposed)
        return;
    _disposed = true;
    if (_settingsListener)
        _services.settings().removeListener(_settingsListener);
    _screen._endViewing(QStringLiteral("leave"));
    _dropSession();
    abandonAttempt(QStringLiteral("leave"));
}

}  // namespace orvelle
