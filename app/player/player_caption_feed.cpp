/*
 * Decides which caption and status line belong to the playhead and hands them to the overlay
 * model. Changes of the screen's state or error text run update, which takes a cue from the
 * running translation or else the demo, works out the status and signals captionChanged when
 * either differs; that signal runs _feedModel. The pause start, the shown-cue flag and the hinted
 * cue carry over from one update to the next until resetSessionHints clears them. Work resumed
 * after a wait first checks that the screen is not disposed.
 */
#include "app/player/player_caption_feed.h"
#include "app/player/player_attempt_reports.h"

#include "app/captions/subtitle_overlay_model.h"
#include "app/core/base/async.h"
#include "app/core/base/clock.h"
#include "app/core/store/app_settings.h"
#include "app/extraction/demo_sample.h"
#include "app/player/player_screen.h"
#include "app/player/player_video_layer.h"
#include "app/player/screen_services.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/metrics.h"
#include "app/telemetry/viewing_tracker.h"
#include "app/translation/ahead_probe.h"
#include "app/translation/translation_session.h"
#include "ov_protocol/window_grid.h"

#include <QPointer>
#include <QTimer>

namespace orvelle {

namespace {

constexpr double kTopReserve = 64.0;
// The paused hints appear once playback has been paused this long.
constexpr qint64 kPausedHintMs = 3000;

}  // namespace

PlayerCaptionFeed::PlayerCaptionFeed(PlayerScreen& screen, PlayerVideoLayer& layer, QObject* parent)
    : QObject(parent), _screen(screen), _layer(layer) {
    _model = new SubtitleOverlayModel(this);
    _model->setSettings(&_screen.services().settings());
    _model->setTappable(true);
    connect(_model, &SubtitleOverlayModel::tapped, &_layer, &PlayerVideoLayer::toggleControls);
    connect(_model, &SubtitleOverlayModel::adjusted, this,
            [this](const QString& kind) { _screen.control(QStringLiteral("caption_setting"), kind); });

    // The room kept clear of the controls follows them, and full screen.
    connect(&_layer, &PlayerVideoLayer::controlsVisibleChanged, this, &PlayerCaptionFeed::captionChanged);
    connect(&_screen, &PlayerScreen::fullscreenChanged, this, &PlayerCaptionFeed::captionChanged);
    // Connected besides update below because _feedModel reads this state itself: the strip may
    // have to go or return while cue and status stay the same.
    connect(&_screen, &PlayerScreen::translateStateChanged, this, &PlayerCaptionFeed::captionChanged);
    // Hands the model the time that update last stored; no cue is picked on this path.
    connect(&_screen, &PlayerScreen::positionChanged, this, &PlayerCaptionFeed::captionTimeChanged);
    for (auto changed : {&PlayerCaptionFeed::captionChanged, &PlayerCaptionFeed::captionTimeChanged})
        connect(this, changed, this, &PlayerCaptionFeed::_feedModel);
    // The texts before a session follow the state, the error and the demo.
    connect(&_screen, &PlayerScreen::translateStateChanged, this, &PlayerCaptionFeed::update);
    connect(&_screen, &PlayerScreen::errorTextChanged, this, &PlayerCaptionFeed::update);

    // The timer only brings on an update once the pause is long enough; whether a hint shows is
    // decided there from _pausedSince.
    _pausedHintTimer.setSingleShot(true);
    connect(&_pausedHintTimer, &QTimer::timeout, this, [this] {
        if (!_gone())
            update();
    });
}

PlayerCaptionFeed::~PlayerCaptionFeed() = default;

bool PlayerCaptionFeed::_gone() const { return _screen.disposed(); }

bool PlayerCaptionFeed::_signedIn() const { return _screen.services().canTranslate(); }

bool PlayerCaptionFeed::_sessionRunning() const {
    const PlayerTranslation* translation = _screen.translation();
    return translation && translation->running();
}

bool PlayerCaptionFeed::toggleHidden() {
    _hidden = !_hidden;
    // update stays silent when cue and status are unchanged, for instance between two lines, so
    // the switch itself is signalled here.
    emit captionChanged();
    update();
    return _hidden;
}

bool PlayerCaptionFeed::captionLayerVisible() const {
    return _sessionRunning() || demoActive() || preSessionStatus().has_value();
}

// Does not ask whether the translation is running: a session still held after it stopped can give
// update its stop reason.
TranslationSession* PlayerCaptionFeed::_session() const {
    const PlayerTranslation* translation = _screen.translation();
    return translation ? translation->session() : nullptr;
}

std::optional<CaptionStatus> PlayerCaptionFeed::preSessionStatus() const {
    return orvelle::preSessionStatus(_screen.translateState(), !_screen.errorText().isEmpty(),
                                     _screen.source().isLocal(), demoActive());
}

// Dropping _pausedSince before tracking makes a pause already under way count from now, so the
// hints wait the full 3 s again.
void PlayerCaptionFeed::resetSessionHints(bool playing) {
    _cueShown = false;
    _pausedHintCue.reset();
    _pausedSince.reset();
    trackPausedHint(playing);
}

// Takes the current play state and may be called repeatedly: while paused, the first call fixes
// the start of the pause and later ones keep it.
void PlayerCaptionFeed::trackPausedHint(bool playing) {
    _pausedHintTimer.stop();
    if (playing) {
        if (_pausedSince && !_gone()) {
            // Cleared before update, which would otherwise still see a long pause.
            _pausedSince.reset();
            update();
        }
        _pausedSince.reset();
        return;
    }
    const qint64 now = Clock::system().monotonicMs();
    if (!_pausedSince)
        _pausedSince = now;
    // Arms the timer for what is left of the wait: called again 1200 ms into a pause it gets 1800
    // ms, and after 4000 ms it gets 0 and fires at the next turn of the event loop.
    _pausedHintTimer.start(int(std::max<qint64>(0, *_pausedSince + kPausedHintMs - now)));
}

bool PlayerCaptionFeed::_pausedLongEnough() const {
    return _pausedSince && Clock::system().monotonicMs() - *_pausedSince >= kPausedHintMs;
}

std::optional<QString> PlayerCaptionFeed::_silentNextCueText(const TranslationSession& session,
                                                             const WindowView* current, double position) {
    if (session.stopReason())
        return std::nullopt;
    const std::optional<WindowPhase> phase = current ? std::optional<WindowPhase>(current->phase) : std::nullopt;
    // The hinted cue is fed back in on the next update, so the choice can build on the one before;
    // _cueShown tells whether a caption of this session was drawn already.
    _pausedHintCue =
        playerSilentNextCue(_cueShown, session.currentWindow(), _pausedHintCue, phase, session.windows(), position);
    if (!_pausedHintCue)
        return std::nullopt;
    const bool paused = !_screen.playing() && _pausedLongEnough();
    return silentNextCueText(*_pausedHintCue, _screen.services().settings().captionTimeOffset(_screen.mediaId()),
                             paused);
}

bool PlayerCaptionFeed::_pausedReadyHint(const TranslationSession& session, const WindowView* current,
                                         double position) const {
    // A finished video is not playing either, so completion is tested apart to keep it from
    // passing for a pause.
    if (session.stopReason() || _screen.playing() || _screen.player().completed())
        return false;
    const std::optional<WindowPhase> phase = current ? std::optional<WindowPhase>(current->phase) : std::nullopt;
    const std::optional<int> gap = cueGapSeconds(session.windows(), session.currentWindow(), position);
    const qint64 now = Clock::system().monotonicMs();
    return playerPausedReadyHint(gap, _cueShown, now, _pausedSince, phase);
}

std::optional<CaptionStatus> PlayerCaptionFeed::_sessionStatus(const TranslationSession& session, double position) {
    const auto it = session.windows().find(session.currentWindow());
    // The current window may have no entry in the map; the facts then keep their defaults and the
    // hints get no phase.
    const WindowView* current = it != session.windows().end() ? it->second.get() : nullptr;
    SessionStatusFacts facts;
    if (current) {
        facts.phase = current->phase;
        facts.errorCode = current->errorCode;
    }
    facts.stopReason = session.stopReason();
    facts.audioEndSeconds = session.audioEndSeconds();
    const std::optional<QString> next = _silentNextCueText(session, current, position);
    return sessionCaptionStatus(facts, next, _pausedReadyHint(session, current, position));
}

// The demo gives way as soon as the user can translate or a translation runs, even though its
// captions stay loaded.
bool PlayerCaptionFeed::demoActive() const {
    return _demo && _demo->hasCaptions() && !_signedIn() && !_sessionRunning();
}

std::optional<DemoCredit> PlayerCaptionFeed::demoCredit() const {
    if (!_demo || !_demo->captions())
        return std::nullopt;
    return _demo->captions()->credit;
}

CaptionLanguages PlayerCaptionFeed::captionLanguages() const {
    if (_sessionRunning())
        return _screen.translation()->captionLanguages();
    // Goes by the cue actually held, not by demoActive, so the languages match the text handed to
    // the model with them.
    if (_cueIsDemo && _demo && _demo->captions())
        return {QStringLiteral("en"), _demo->captions()->lang};
    return {};
}

double PlayerCaptionFeed::captionBottomReserve() const {
    if (!_layer.controlsVisible())
        return 0;
    return desktopBarHeight(_layer.layerWidth(), _screen.fullscreen());
}

double PlayerCaptionFeed::captionTopReserve() const { return _layer.controlsVisible() ? kTopReserve : 0; }

// ---------------------------------------------------------------- the built-in demo

DemoPlayback& PlayerCaptionFeed::_demoPlayback() {
    // Made at the first load and kept from then on; the other methods read a null _demo as no
    // demo. The callback captures the analytics object and not this feed.
    if (!_demo) {
        Analytics* analytics = &_screen.services().analytics();
        _demo = std::make_unique<DemoPlayback>(
            &_screen.services().demoSample(),
            [analytics](const QString& event, const std::optional<QString>& reason) {
                ControlArgs args;
                args.option = event.toStdString();
                if (reason)
                    args.reason = reason->toStdString();
                analytics->control(QStringLiteral("demo_sample"), args);
            });
    }
    return *_demo;
}

QString PlayerCaptionFeed::_demoLanguage() const {
    const AppSettings& settings = _screen.services().settings();
    return DemoSample::languageFor(settings.targetLanguage(), settings.targetLanguageOptions());
}

void PlayerCaptionFeed::playbackCompleted() {
    if (_demo)
        _demo->completed(_session() != nullptr, _signedIn());
}

void PlayerCaptionFeed::authChanged(bool signedIn) {
    if (_demo)
        _demo->authChanged(signedIn);
}

QCoro::Task<> PlayerCaptionFeed::loadDemo() {
    const std::optional<QString> mediaId = _screen.mediaId();
    if (!mediaId || _gone()) {
        // update sets this flag before it schedules the load; left set on this early return, it
        // would block later reloads.
        _demoLoading = false;
        co_return;
    }
    QPointer<PlayerCaptionFeed> self(this);
    // Keeps update from scheduling a second load while this one waits.
    _demoLoading = true;
    const QString language = _demoLanguage();
    auto loading = _demoPlayback().load(*mediaId, language, _signedIn());
    co_await std::move(loading);
    if (!self || _gone())
        co_return;
    // Cleared before update, which can then ask for another load at once if the language changed
    // during this one.
    _demoLoading = false;
    update();
    // Sent even if update found the same cue and status, because the load may have changed the
    // credit or whether the demo is active.
    emit captionChanged();
}

// ---------------------------------------------------------------- the cue at the playhead

void PlayerCaptionFeed::update() {
    if (_gone())
        return;
    const double p = _screen.player().position();
    // A positive offset delays the captions: at playhead 20 with an offset of 2, t is 18, so a
    // line that starts at 18 is drawn at 20.
    const double t = p - _screen.services().settings().captionTimeOffset(_screen.mediaId());
    std::optional<Cue> cue;
    std::optional<Cue> raw;
    bool demo = false;
    if (_sessionRunning()) {
        PlayerTranslation* translation = _screen.translation();
        // Two lookups are needed: this one at the true playhead serves metrics and reports, the
        // one at t below is what gets drawn.
        raw = translation->cueAt(p);
        const double duration = _screen.durationSeconds();
        if (raw && duration > 0)
            _screen.services().metrics().cueShown(windowIndexAt(p, duration), p);
        // A caption of this session is drawn: the hints for a silent or
        // paused start have done their work.
        if (raw && translation->session()) {
            _cueShown = true;
            _pausedHintCue.reset();
        }
        cue = translation->displayCueAt(t);
    } else if (_demo) {
        const bool signedIn = _signedIn();
        cue = _demo->cueAt(false, signedIn, t);
        demo = cue.has_value();
        // The user's language changed since the demo captions loaded.
        if (!_demoLoading && _demo->needsReload(_demoLanguage(), signedIn)) {
            // Set when the load is scheduled, not when it begins: more updates may come before the
            // timer fires, and each would queue another load.
            _demoLoading = true;
            QPointer<PlayerCaptionFeed> self(this);
            // Leaves update first, because loadDemo calls update itself and would otherwise run
            // inside this one.
            QTimer::singleShot(0, this, [self] {
                if (self)
                    self->_screen.tasks().start(self->loadDemo(), "player demo captions");
            });
        }
    }
    // What was said at the playhead counts as shown to the reports, whatever
    // the offset draws and also while the user hides the captions.
    if (raw)
        _reportDrawn(*raw, p);
    // The open subtitle sheet previews the caption even while captions are hidden.
    if (_hidden && !_screen.sheetOpen())
        cue.reset();
    std::optional<CaptionStatus> status;
    // The session's status is judged at the same shifted time as the drawn cue, so a hint about
    // the next line agrees with when that line appears.
    if (TranslationSession* session = _session())
        status = _sessionStatus(*session, t);
    else
        status = preSessionStatus();
    const bool statusChanged = status != _status;
    _status = std::move(status);
    // The start is compared as well, so the same words spoken at 3 s and again at 5 s count as a
    // new cue.
    const bool same = cue.has_value() == _cue.has_value() &&
                      (!cue || (cue->text == _cue->text && cue->sourceText == _cue->sourceText &&
                                cue->start == _cue->start));
    // Stored before the early return, so that a feed on a position change passes on the latest
    // time although the cue stayed the same.
    _captionTime = t;
    _cueIsDemo = demo && cue.has_value();
    if (same && !statusChanged)
        return;
    // Replaced before the signal, since _feedModel runs within it and reads _cue, _status and
    // _cueIsDemo.
    _cue = std::move(cue);
    emit captionChanged();
}

// Passes the whole state each time, not just what changed, so it can follow either signal without
// knowing which value moved.
void PlayerCaptionFeed::_feedModel() {
    if (_gone())
        return;
    const CaptionLanguages languages = captionLanguages();
    _model->setSourceLanguage(languages.source);
    _model->setTargetLanguage(languages.target);
    _model->setLiftBottom(captionBottomReserve());
    _model->setTopReserve(captionTopReserve());
    _model->setPosition(_captionTime);
    _model->setCue(_cue);
    _model->setPreview(_screen.sheetOpen());
    // No strip while a sign-in is asked for (the card and the chip say it),
    // nor while the side panel shows, whose status line says it.
    const DesktopPlayerPage* page = _screen.page();
    // The page may be null; then the sign-in state alone decides about the strip.
    const bool strip = _screen.translateState() != TranslateState::needLogin && !(page && page->panelShown());
    _model->setStatus(strip ? _status : std::nullopt);
}

void PlayerCaptionFeed::_reportDrawn(const Cue& cue, double p) {
    PlayerTranslation* translation = _screen.translation();
    TranslateAttempt* attempt = translation ? translation->attempt() : nullptr;
    TranslationSession* session = translation ? translation->session() : nullptr;
    // The session is null whenever the translation is, so this one test also covers the use of
    // translation further down.
    if (!session)
        return;
    // Any mode other than source alone counts as showing the translation.
    const bool translated = _screen.services().settings().subtitleMode() != SubtitleMode::source;
    const double duration = _screen.durationSeconds();
    // A session can be there without an attempt; the viewing tracker below is told of the cue all
    // the same.
    if (attempt)
        reportDrawnCue(*attempt, *session, cue, translated, p, duration);
    // Seek recovery compares the playhead with the seek's target.
    if (ViewingTracker* viewing = translation->viewing())
        viewing->cueDrawn(cue, translated, duration > 0 ? windowIndexAt(p, duration) : 0, p);
}

}  // namespace orvelle
