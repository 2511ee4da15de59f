/*
 * Connects the player screen with a run that translates the whole video ahead of playback. A
 * confirmation leads to runWholeVideo(), which adds a run to the shared list of runs, attaches to
 * it and starts it, or resumes the one already there. _key names the attached run, and _preparer
 * and _listener follow its progress; they are set and cleared together. Sheets answer with a text
 * or a flag through their dialog, and the coroutines check the screen and run again after waiting.
 * The last part wires the run to the screen's status line, translation state and menu.
 */
#include "app/player/player_whole_video.h"

#include "app/auth/auth_service.h"
#include "app/core/app_dialog.h"
#include "app/core/base/async.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/player/adaptive_sheet.h"
#include "app/player/audio_track_choice.h"
#include "app/player/player_screen.h"
#include "app/player/player_status_line.h"
#include "app/core/base/request_counter.h"
#include "app/player/screen_services.h"
#include "app/player/session_translation.h"
#include "app/translation/whole_video_preparer.h"
#include "app/translation/whole_video_runs.h"
#include "app/translation/whole_video_scenes.h"
#include "ov_protocol/window_grid.h"

#include <QCoreApplication>
#include <QTimer>
#include <QQuickItem>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace orvelle {

// ---------------------------------------------------------------- rules

QString wholeVideoMenuActionName(WholeVideoMenuAction action) {
    switch (action) {
    case WholeVideoMenuAction::pause: return QStringLiteral("WholeVideoMenuAction.pause");
    case WholeVideoMenuAction::resume: return QStringLiteral("WholeVideoMenuAction.resume");
    }
    return {};
}

// A run that is still pausing offers nothing, so a second pause or an early resume can't be chosen
// before the first request has taken effect. Paused and stopped runs both offer resume; a finished
// one offers no action.
std::vector<WholeVideoMenuAction> wholeVideoMenuActions(WholeVideoState state, bool pausing) {
    switch (state) {
    case WholeVideoState::running:
        if (pausing)
            return {};
        return {WholeVideoMenuAction::pause};
    case WholeVideoState::paused:
    case WholeVideoState::stopped: return {WholeVideoMenuAction::resume};
    case WholeVideoState::done: return {};
    }
    return {};
}

std::vector<WholeVideoMenuAction> wholeVideoMenuActions(const WholeVideoWork& run) {
    return wholeVideoMenuActions(run.state(), run.pausing());
}

// The kind is part of the key, so a run made from a subtitle track and one made from the audio of
// the same media and languages are told apart.
QString playerWholeVideoKey(bool track, const QString& mediaId, const QString& targetLanguage,
                            const std::optional<QString>& sourceLanguage,
                            const std::optional<QString>& pageLocation) {
    return wholeVideoKey(pageLocation, track ? QStringLiteral("track") : QStringLiteral("asr"), mediaId,
                         sourceLanguage, targetLanguage);
}

// Refuses NaN, infinity, zero, negative and extremely large values. Callers test the duration with
// this before they turn positions into window indexes.
bool wholeVideoDurationUsable(double seconds) { return std::isfinite(seconds) && seconds > 0 && seconds <= 1e15; }

std::int64_t wholeVideoStartWindow(double position, double duration) { return windowIndexAt(position, duration); }

QString wholeVideoLeadText(double leadSeconds) {
    // A lead of 75.4 s is shown as 75 s, that is 75000 ms. Negative leads count as 0, and so do
    // NaN and infinity, which must not reach the integer cast below.
    const double rounded = std::isfinite(leadSeconds) ? std::round(std::max(leadSeconds, 0.0)) : 0;
    return UiText::leadOfPlayback(formatDuration(std::chrono::milliseconds(qint64(rounded) * 1000)));
}

int wholeVideoRetryableGaps(WholeVideoWork& run) {
    // A run may have no preparer; it then reports no gaps.
    WholeVideoPreparer* preparer = run.preparer();
    return preparer ? preparer->retryableGaps() : 0;
}

// ---------------------------------------------------------------- sheets

namespace {

// The one answer that showWholeVideoConfirm() takes as consent. Cancelling closes the dialog with
// an empty QVariant, whose text differs from it.
const QString kStart = QStringLiteral("start");

}  // namespace

WholeVideoConfirmSheet::WholeVideoConfirmSheet(AppDialog* dialog, QObject* parent)
    : QObject(parent), _dialog(dialog) {}

QString WholeVideoConfirmSheet::hint() const { return UiText::wholeVideoHint(); }
QString WholeVideoConfirmSheet::desktopLine() const { return UiText::wholeVideoDesktop(); }
QString WholeVideoConfirmSheet::cancelLabel() const {
    // Qt's own text for the standard Cancel button, in the loaded Qt translation.
    return QCoreApplication::translate("QPlatformTheme", "Cancel");
}
QString WholeVideoConfirmSheet::startLabel() const { return UiText::startWholeVideo(); }

void WholeVideoConfirmSheet::cancel() {
    if (_dialog)
        _dialog->close(QVariant());
}

void WholeVideoConfirmSheet::start() {
    if (_dialog)
        _dialog->close(kStart);
}

// Takes a function instead of a pointer: the run can leave the list while the sheet is open, so
// each read looks it up again and has to cope with null.
WholeVideoMenuSheet::WholeVideoMenuSheet(std::function<WholeVideoWork*()> run, QString leadText, AppDialog* dialog,
                                         QObject* parent)
    : QObject(parent), _run(std::move(run)), _leadText(std::move(leadText)), _dialog(dialog) {}

QString WholeVideoMenuSheet::text() const {
    WholeVideoWork* run = _run ? _run() : nullptr;
    return run ? UiText::wholeVideoRowText(run->progress(), _leadText) : QString();
}

std::vector<WholeVideoMenuAction> WholeVideoMenuSheet::actions() const {
    WholeVideoWork* run = _run ? _run() : nullptr;
    return run ? wholeVideoMenuActions(*run) : std::vector<WholeVideoMenuAction>{};
}

// Rows keep the order of actions(), because QML hands back only the row's index and choose() uses
// it in that same list.
QVariantList WholeVideoMenuSheet::actionsValue() const {
    QVariantList rows;
    for (WholeVideoMenuAction action : actions()) {
        const bool pause = action == WholeVideoMenuAction::pause;
        rows.append(QVariantMap{
            {QStringLiteral("label"), pause ? orvelle::tr(QStringLiteral("暂停提前翻译"))
                                            : orvelle::tr(QStringLiteral("继续提前翻译"))},
            {QStringLiteral("icon"), pause ? QStringLiteral("pause") : QStringLiteral("play")}});
    }
    return rows;
}

void WholeVideoMenuSheet::choose(int index) {
    // Asked again at the click, since the run may have moved on after the rows were drawn. If it
    // has finished meanwhile, the list is empty and index 0 is refused.
    const std::vector<WholeVideoMenuAction> offered = actions();
    if (index < 0 || index >= int(offered.size()) || !_dialog)
        return;
    _dialog->close(wholeVideoMenuActionName(offered[size_t(index)]));
}

QCoro::Task<bool> showWholeVideoConfirm(QQuickItem* context) {
    SheetContentBuilder content = [](AppDialog& dialog, QQmlEngine& engine) -> QQuickItem* {
        // The dialog is the sheet's QObject parent, so the sheet is deleted with it.
        auto* sheet = new WholeVideoConfirmSheet(&dialog);
        return qmlSheetContent(engine, QStringLiteral("qrc:/Orvelle/player/WholeVideoConfirm.qml"),
                               {{QStringLiteral("sheet"), QVariant::fromValue(sheet)}}, sheet);
    };
    auto showing = showAdaptiveSheet(context, std::move(content), orvelle::tr(QStringLiteral("整片提前翻译")));
    const std::optional<QVariant> answer = co_await std::move(showing);
    // A sheet that ends without an answer counts as a refusal.
    co_return answer && answer->toString() == kStart;
}

QCoro::Task<std::optional<WholeVideoMenuAction>> showWholeVideoMenu(QQuickItem* context,
                                                                    std::function<WholeVideoWork*()> run,
                                                                    QObject* notifier, QString leadText) {
    // Held weakly, because the notifier may be gone by the time the content is built.
    QPointer<QObject> changes(notifier);
    SheetContentBuilder content = [run, changes, leadText](AppDialog& dialog, QQmlEngine& engine) -> QQuickItem* {
        auto* sheet = new WholeVideoMenuSheet(run, leadText, &dialog);
        // The notifier is a plain QObject, so its signal is found by name at run time. Renaming
        // changed() on either side would still compile, but the open menu would stop updating.
        if (changes)
            QObject::connect(changes.data(), SIGNAL(changed()), sheet, SIGNAL(changed()));
        return qmlSheetContent(engine, QStringLiteral("qrc:/Orvelle/player/WholeVideoMenu.qml"),
                               {{QStringLiteral("sheet"), QVariant::fromValue(sheet)}}, sheet);
    };
    auto showing = showAdaptiveSheet(context, std::move(content), orvelle::tr(QStringLiteral("整片提前翻译")));
    const std::optional<QVariant> answer = co_await std::move(showing);
    if (!answer)
        co_return std::nullopt;
    // Turns the text from choose() back into its action. Text that matches neither name gives no
    // action, like a dismissed menu.
    for (WholeVideoMenuAction action : {WholeVideoMenuAction::pause, WholeVideoMenuAction::resume}) {
        if (answer->toString() == wholeVideoMenuActionName(action))
            co_return action;
    }
    co_return std::nullopt;
}

QCoro::Task<bool> confirmLeaveWholeVideo(QQuickItem* context, int percent) {
    AppDialogBuilder build = appAlertDialog(
        UiText::leaveWholeVideoTitle(), UiText::leaveWholeVideoBody(percent),
        [](AppDialog& d) -> QList<AppDialogAction*> {
            // The button callbacks can outlive the dialog, hence the weak pointer.
            QPointer<AppDialog> dialog(&d);
            return {new AppDialogAction(UiText::leaveAndStop(), [dialog] { if (dialog) dialog->close(true); }),
                    new AppDialogAction(UiText::stayHere(), [dialog] { if (dialog) dialog->close(false); },
                                        /*primary*/ true)};
        });
    auto showing = showAppDialog(context, std::move(build));
    const std::optional<QVariant> answer = co_await std::move(showing);
    // Only the leave button yields true; staying and dismissing the dialog both keep the user on
    // the screen.
    co_return answer && answer->toBool();
}

// ---------------------------------------------------------------- the screen's run

PlayerWholeVideo::PlayerWholeVideo(PlayerScreen& screen, std::function<void(bool)> onRunning, QObject* parent)
    : QObject(parent), _screen(screen), _onRunning(std::move(onRunning)) {}

// Detaches and doesn't drop: the run stays in the list and can go on without this screen.
PlayerWholeVideo::~PlayerWholeVideo() { detach(); }

WholeVideoRuns* PlayerWholeVideo::_runs() const { return _screen.services().wholeVideoRuns(); }

bool PlayerWholeVideo::_mounted() const { return !_screen.disposed(); }

// Without a media id there is no key. The page location takes part only for sources that have a
// page. The key also depends on the target language, the source language and the track material,
// so a change in one of them can point to another run.
std::optional<QString> PlayerWholeVideo::currentKey() const {
    const std::optional<QString> mediaId = _screen.mediaId();
    if (!mediaId)
        return std::nullopt;
    const PlaybackSource& source = _screen.source();
    const std::optional<QString> page = source.pageUri ? std::optional<QString>(source.location) : std::nullopt;
    return playerWholeVideoKey(_screen.tracks().material.has_value(), *mediaId,
                               _screen.services().settings().targetLanguage(), _screen.actualSourceLanguage(), page);
}

// Looked up by key on each call, since the list owns the run and may have removed it. Callers must
// not keep the pointer across a wait and then use it unchecked.
WholeVideoWork* PlayerWholeVideo::run() const {
    WholeVideoRuns* runs = _runs();
    WholeVideoRun* found = runs && _key ? (*runs)[*_key] : nullptr;
    return found ? found->preparer.get() : nullptr;
}

WholeVideoPreparer* PlayerWholeVideo::preparer() const { return _preparer.data(); }

void PlayerWholeVideo::_listen(WholeVideoRun* run) {
    // The old connection goes first; otherwise a previous preparer would keep emitting changed()
    // through this object.
    disconnect(_listener);
    _key = run->key;
    _preparer = run->preparer->preparer();
    // A run without a preparer gets no listener, so its progress isn't announced from here.
    if (_preparer)
        _listener = connect(_preparer.data(), &WholeVideoPreparer::changed, this, [this] {
            if (_mounted())
                emit changed();
        });
    // The session is told about a null preparer too, which clears the one it had.
    if (auto* translation = qobject_cast<SessionTranslation*>(_screen.translation()))
        translation->setWholeVideo(_preparer.data());
}

void PlayerWholeVideo::attach() {
    WholeVideoRuns* runs = _runs();
    if (!runs || !_mounted())
        return;
    const std::optional<QString> current = currentKey();
    // Already on the right run. Going on would drop it, and dropping removes it from the list.
    if (_key && current == _key && run())
        return;
    // The key has changed or its run is gone. After a change of target language, for example, the
    // run of the old language is removed here before the one of the new key is looked for.
    drop();
    if (!current)
        return;
    QPointer<PlayerWholeVideo> self(this);
    WholeVideoRun* run = runs->attach(*current, this, _onRunning, [self] {
        if (self)
            self->onRemoved();
    });
    // No run to take over for this key; the object stays detached.
    if (!run)
        return;
    _listen(run);
    emit changed();
}

void PlayerWholeVideo::onRemoved() {
    // Read before the key is cleared, so that a repeated call finds nothing attached and emits no
    // second changed().
    const bool wasAttached = _key.has_value();
    disconnect(_listener);
    _preparer.clear();
    _key.reset();
    if (auto* translation = qobject_cast<SessionTranslation*>(_screen.translation()))
        translation->setWholeVideo(nullptr);
    if (wasAttached && _mounted())
        emit changed();
}

void PlayerWholeVideo::drop() {
    // Copied because onRemoved() clears _key. Clearing comes before remove(), so if the list calls
    // back during the removal, that call finds an empty key and stays silent.
    const std::optional<QString> key = _key;
    onRemoved();
    if (WholeVideoRuns* runs = _runs(); runs && key)
        runs->remove(*key);
}

// Unlike drop(), this leaves the run in the list, emits nothing and doesn't touch the translation.
// A second call ends at the key check.
void PlayerWholeVideo::detach() {
    const std::optional<QString> key = _key;
    disconnect(_listener);
    _preparer.clear();
    _key.reset();
    // The screen is deleted after the app's services when the window closes:
    // once detached, nothing here may reach them again.
    if (!key)
        return;
    if (WholeVideoRuns* runs = _runs())
        runs->detach(*key, this);
}

void PlayerWholeVideo::refocus(double target) {
    const double duration = _screen.durationSeconds();
    // Without a usable duration the target has no window index, so the run keeps its present
    // order.
    if (_preparer && wholeVideoDurationUsable(duration))
        _preparer->refocus(wholeVideoStartWindow(target, duration));
}

void PlayerWholeVideo::advanceStartGeneration() {
    // Uses the shared counter once useStartGeneration() has set one, and a private counter until
    // then.
    if (_advanceGeneration)
        _advanceGeneration();
    else
        ++_ownGeneration;
}

void PlayerWholeVideo::useStartGeneration(std::function<int()> read, std::function<void()> advance) {
    // Both functions have to work on the same counter: confirm() advances it and then compares
    // what it reads. _wireWholeVideo() passes the screen's own.
    _startGeneration = std::move(read);
    _advanceGeneration = std::move(advance);
}

namespace {

// What a confirmation was asked about.
struct ConfirmSnapshot {
    int generation = 0;
    std::optional<QString> mediaId;
    QString languages;
    int signIns = 0;
    // Compares all fields, so a field added here automatically becomes part of the check after the
    // confirmation.
    friend bool operator==(const ConfirmSnapshot&, const ConfirmSnapshot&) = default;
};

ConfirmSnapshot snapshotOf(const PlayerScreen& screen, int generation) {
    AppSettings& settings = screen.services().settings();
    // Target and source language are joined into one text, so changing either while the question
    // is open voids the answer. The source language is the one kept for this video's key.
    return {generation, screen.mediaId(),
            settings.targetLanguage() + QLatin1Char('|') +
                settings.sourceLanguageFor(videoLanguageKey(screen.libraryKey())),
            screen.services().auth().sessionChanges()};
}

}  // namespace

QCoro::Task<> PlayerWholeVideo::confirm() {
    QPointer<PlayerWholeVideo> self(this);
    // Advanced before the snapshot, which voids an older question. If the counter goes from 4 to
    // 5, this question remembers 5; a second one makes it 6, and the first answer then no longer
    // matches.
    advanceStartGeneration();
    const ConfirmSnapshot asked = snapshotOf(_screen, startGeneration());
    auto asking = showWholeVideoConfirm(_screen.viewItem());
    const bool start = co_await std::move(asking);
    // The object may have been deleted during the wait, so self is tested before members are
    // touched.
    if (!self || !start || !_mounted() || !_screen.active())
        co_return;
    // Must come before runWholeVideo(), which advances the counter itself and would make the
    // comparison fail.
    if (!(snapshotOf(_screen, startGeneration()) == asked))
        co_return;
    auto running = runWholeVideo();
    co_await std::move(running);
}

// Serves both a new start and a resume. An existing run under the current key keeps its inputs and
// is only set going again; new inputs are gathered only when there is none.
QCoro::Task<> PlayerWholeVideo::runWholeVideo() {
    WholeVideoRuns* runs = _runs();
    if (!runs || !_mounted() || !_screen.active() || !_screen.services().canTranslate())
        co_return;
    advanceStartGeneration();
    const std::optional<QString> mediaId = _screen.mediaId();
    const double duration = _screen.durationSeconds();
    if (!mediaId || !wholeVideoDurationUsable(duration))
        co_return;

    ScreenServices& services = _screen.services();
    const PlaybackSource& source = _screen.source();
    const RuntimePolicy policy = _screen.operationPolicy();
    const bool web = source.pageUri.has_value();
    const std::optional<TrackMaterial>& material = _screen.tracks().material;
    // With track material the text comes from the track, so no audio track is chosen.
    const std::optional<QString> audioTrackId = material ? std::nullopt : audioTrackIdOf(mediaId);
    const QString routeGroup = playerRouteGroup(source, _screen.baseMediaId(), mediaId);

    if (!run()) {
        WholeVideoInputs inputs;
        inputs.concurrency = services.wholeVideoConcurrency();
        inputs.extract = wholeVideoExtract(&services.extractor(), source.location, &services.metrics(), policy,
                                           duration, web, audioTrackId);
        inputs.scenes = wholeVideoScenes(services.failureScenes());
        inputs.duration = duration;
        inputs.mediaId = *mediaId;
        inputs.metrics = &services.metrics();
        inputs.offline = &services.offlineCaptions();
        inputs.web = web;
        inputs.routeGroup = routeGroup;
        inputs.sourceLanguage = _screen.actualSourceLanguage();
        inputs.targetLanguage = services.settings().targetLanguage();
        inputs.track = material;
        inputs.windowSource = playerWindowSource(source, _screen.title(), _screen.pageUrl());
        // The client refreshes the client configuration first, without waiting.
        OvApiClient client = services.api().withPolicy(policy);
        // The client and the inputs are moved into the preparer and must not be read after this
        // line.
        std::unique_ptr<WholeVideoPreparer> preparer = WholeVideoPreparer::connect(std::move(client), std::move(inputs));

        // The media id was checked above and nothing has waited since, so a key exists here and
        // the empty fallback isn't reached.
        const QString key = currentKey().value_or(QString());
        // Added before attaching, because attach() finds the run by its key.
        runs->add(WholeVideoRun(key, WholeVideoWork::of(std::move(preparer)), web, routeGroup, _screen.routeMaterial(),
                                _screen.title()));
        QPointer<PlayerWholeVideo> self(this);
        WholeVideoRun* added = runs->attach(key, this, _onRunning, [self] {
            if (self)
                self->onRemoved();
        });
        if (!added)
            co_return;
        _listen(added);
    }

    // Work begins at the window being played. On a resume this is the present position, not the
    // place where the run paused.
    const std::int64_t first = wholeVideoStartWindow(_screen.position(), duration);
    // Not the screen's: the run belongs to the list of runs and goes on
    // after the screen has gone. Its loop ends when the run pauses, stops,
    // finishes or is disposed by that list, whose scope the quit path awaits.
    if (_preparer)
        runs->tasks().start(_preparer->start(first), "whole video run");
    else if (WholeVideoWork* work = run())
        work->resume();
    // Needed for a run without a preparer: it has no listener, so its resume would otherwise go
    // unannounced.
    emit changed();
}

QCoro::Task<> PlayerWholeVideo::openMenu() {
    // Kept after the wait only to be compared with the run of that time; it may point to a deleted
    // object by then.
    WholeVideoWork* shown = run();
    if (!shown || !_mounted())
        co_return;
    QPointer<PlayerWholeVideo> self(this);
    // Stops the countdown so the controls stay up behind the menu; the end of this method starts
    // it again.
    _screen.videoLayer()->cancelHide();
    // Computed once, so the lead in the menu stays as it was on opening, while the progress beside
    // it is read anew.
    const QString leadText = wholeVideoLeadText(lead(_screen.position()));
    const std::optional<QString> key = _key;
    // Gives null as soon as this object is attached to another key, so the sheet empties instead
    // of showing a different run.
    std::function<WholeVideoWork*()> current = [self, key]() -> WholeVideoWork* {
        return self && self->_key == key ? self->run() : nullptr;
    };
    auto asking = showWholeVideoMenu(_screen.viewItem(), current, _preparer.data(), leadText);
    const std::optional<WholeVideoMenuAction> action = co_await std::move(asking);
    if (!self || !_mounted())
        co_return;
    // Only an answer the same run still offers in its present state counts.
    WholeVideoWork* now = run();
    // shown was checked for null at the top, so being equal to it also proves that now is set.
    if (action && now == shown && _key == key) {
        const std::vector<WholeVideoMenuAction> offered = wholeVideoMenuActions(*now);
        // If the run finished while the menu was open, nothing is offered and a late pause is
        // ignored.
        if (std::find(offered.begin(), offered.end(), *action) != offered.end()) {
            if (*action == WholeVideoMenuAction::pause) {
                now->pause();
            } else {
                // Resuming goes through the full start, which repeats the checks and takes the
                // current position.
                auto resuming = runWholeVideo();
                co_await std::move(resuming);
                if (!self)
                    co_return;
            }
        }
    }
    if (_mounted())
        _screen.videoLayer()->scheduleHide();
}

// Asks the running translation which windows are ready when there is one, and the preparer
// otherwise. With neither, no window counts as ready.
double PlayerWholeVideo::lead(double position) const {
    const double duration = _screen.durationSeconds();
    if (!wholeVideoDurationUsable(duration))
        return 0;
    PlayerTranslation* translation = _screen.translation();
    QPointer<WholeVideoPreparer> preparer = _preparer;
    std::function<bool(std::int64_t)> ready = [translation, preparer](std::int64_t window) {
        if (translation)
            return translation->windowReady(window);
        return preparer && preparer->isReady(window);
    };
    return leadSeconds(ready, duration, position);
}

// ---------------------------------------------------------------- the screen's side

void PlayerScreen::_wireWholeVideo() {
    // Created before the status line, which takes a reference to it.
    _whole = std::make_unique<PlayerWholeVideo>(*this, _options.onWholeVideoRun);
    _statusLine = std::make_unique<PlayerStatusLine>(*this, *_whole);
    _aiToggleRequests = std::make_unique<RequestCounter>();
    // The side panel is built with the view and subscribes to the export requests then.
    if (!_exportRequests)
        _exportRequests = new RequestCounter(this);
    // Every start and stop voids a pending confirmation, and a confirmation or
    // a run voids a pending source choice.
    _whole->useStartGeneration([this] { return _startGeneration; }, [this] { ++_startGeneration; });
    PlayerStatusLine* line = _statusLine.get();
    // The seek marks and the status line follow the run.
    connect(_whole.get(), &PlayerWholeVideo::changed, this, &PlayerScreen::_refreshMarks);
    connect(_whole.get(), &PlayerWholeVideo::changed, line, &PlayerStatusLine::rebuild);
    // The list needs signals of one identical type; a signal with other parameters needs a connect
    // of its own.
    for (auto changed : {&PlayerScreen::positionChanged, &PlayerScreen::translateStateChanged,
                         &PlayerScreen::errorTextChanged, &PlayerScreen::openFinished})
        connect(this, changed, line, &PlayerStatusLine::rebuild);
    connect(_captions.get(), &PlayerCaptionFeed::captionChanged, line, &PlayerStatusLine::rebuild);
    connect(&_services.auth(), &AuthService::changed, line, &PlayerStatusLine::rebuild);
    // A screen can be without a translation, and then has no such signals to follow.
    if (_translation) {
        connect(_translation.get(), &PlayerTranslation::changed, line, &PlayerStatusLine::rebuild);
        connect(_translation.get(), &PlayerTranslation::changed, _page.get(), &DesktopPlayerPage::publishMenuCommands);
        // Stopping translation stops the run; a translation that started
        // again on its own (new languages) takes the run of its new key.
        connect(_translation.get(), &PlayerTranslation::stateChanged, _whole.get(), [this](TranslateState state) {
            if (_gone())
                return;
            // Dropping removes the run from the list, whereas leaving the screen only detaches
            // from it.
            if (state == TranslateState::off)
                _whole->drop();
            else if (_translation->running())
                _onTranslationStarted();
        });
    }
    // The connections react to later changes only, so the first content is built by hand.
    line->rebuild();
}

void PlayerScreen::_attachWholeVideo() { _whole->attach(); }

void PlayerScreen::_onTranslationStarted() {
    // Another route of the same media gives way to this one.
    if (WholeVideoRuns* runs = _services.wholeVideoRuns())
        runs->stopConflictingRoute(playerRouteGroup(_source, _baseMediaId, _mediaId), routeMaterial());
    // Takes over a run that already exists for the new key; it doesn't start one.
    _attachWholeVideo();
}

QCoro::Task<> PlayerScreen::_leaveAsking() {
    QPointer<PlayerScreen> self(this);
    const WholeVideoWork* run = _whole->run();
    const int percent = run ? run->progress().percent() : 0;
    auto asking = confirmLeaveWholeVideo(viewItem(), percent);
    const bool leave = co_await std::move(asking);
    // The screen may have closed by itself while the question was open.
    if (!self || _gone() || !leave)
        co_return;
    if (_options.onExit)
        _options.onExit();
}

void PlayerScreen::toggleAiFromMenu() {
    if (_gone())
        return;
    const bool running = _translation && _translation->running();
    // Turning off needs no permission; only turning on is checked.
    if (!running && !canTurnOn())
        return;
    if (!_fullscreen) {
        // The panel's switch does the rest, once the panel is there.
        _page->showDesktopPanel();
        QPointer<PlayerScreen> self(this);
        // Waits for the next pass of the event loop, so that a panel just opened can subscribe
        // before the request is counted. The screen may end in between, hence the checks inside.
        QTimer::singleShot(0, this, [self] {
            if (self && !self->_gone())
                self->_aiToggleRequests->increment();
        });
        return;
    }
    // In fullscreen the panel's switch isn't used, so starting and stopping are done here
    // directly.
    if (!running) {
        _tasks.start(_startTranslation(false), "player start from the menu");
        return;
    }
    control(QStringLiteral("translate_stop"));
    _translation->stop();
}

}  // namespace orvelle
