/*
 * Watches the release service and the application's lifecycle, and turns each change into either
 * the forced state or a run of prompts. Setting a shell or services, or completing the item, leads
 * to `_start`, which connects, refreshes and waits for a first frame; `_stop` undoes the
 * connections before the source is swapped. Each release change goes through `_onRelease`, which
 * updates the forced state first and then starts `_prompt` or, once, reports the forced page.
 * Dialogs are awaited, so the code after each wait checks again that the gate and the service
 * still exist.
 */
#include "app/shell/release_gate.h"

#include "app/core/app_dialog.h"
#include "app/core/base/async.h"
#include "app/core/base/clock.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/open_external.h"
#include "app/core/route_stack.h"
#include "app/player/screen_services.h"
#include "app/player/sheet_close_watch.h"
#include "app/shell/desktop_shell.h"
#include "app/shell/release_service.h"
#include "app/shell/update_actions.h"
#include "app/telemetry/analytics.h"

#include <QQuickWindow>
#include <QTimeZone>

#include <vector>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// UTC milliseconds from the system clock; one reading serves a whole prompt run.
QDateTime wallNow() {
    return QDateTime::fromMSecsSinceEpoch(Clock::system().nowMs(), QTimeZone::utc());
}

// A refresh nobody waits for; its outcome shows in the service's state.
QCoro::Task<> refreshUnwatched(QPointer<ReleaseService> service,
                               std::optional<std::chrono::milliseconds> minInterval) {
    if (!service)
        co_return;
    auto refreshing = service->refresh(minInterval);
    co_await std::move(refreshing);
}

}  // namespace

ReleaseGate::ReleaseGate(QQuickItem* parent) : QQuickItem(parent) {}

ReleaseGate::~ReleaseGate() {
    _stop();
}

DesktopShell* ReleaseGate::shell() const {
    return _shell.data();
}

void ReleaseGate::setShell(DesktopShell* shell) {
    if (_shell == shell)
        return;
    // The connections belong to the old shell's services, so they are cut before the pointer
    // changes. `_start` then does nothing if the new shell is null or the item is not complete
    // yet.
    _stop();
    _shell = shell;
    emit shellChanged();
    _start();
}

void ReleaseGate::setServices(ScreenServices* services) {
    if (_ownServices == services)
        return;
    _stop();
    _ownServices = services;
    _start();
}

// The gate's own services win over the shell's. The answer is worked out on each call, so it
// follows a shell that has been deleted.
ScreenServices* ReleaseGate::_services() const {
    if (_ownServices)
        return _ownServices;
    return _shell ? &_shell->services() : nullptr;
}

ReleaseService* ReleaseGate::_release() const {
    ScreenServices* services = _services();
    return services ? services->releaseService() : nullptr;
}

QString ReleaseGate::forcedDetail() const {
    ReleaseService* release = _release();
    if (!release)
        return {};
    return UiText::updateRequiredDetail(release->appVersion(), updateTargetVersion(*release));
}

void ReleaseGate::componentComplete() {
    QQuickItem::componentComplete();
    // Properties set from QML before this point are only stored, because `_start` refuses to run
    // until the flag is set.
    _complete = true;
    _start();
}

void ReleaseGate::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change != ItemSceneChange)
        return;
    // The item has moved to another window or to none, so a wait on the old window's frame is
    // dropped. A new wait begins only if the first frame is still owed and there is a window.
    disconnect(_frame);
    _frame = {};
    _waitForFrame();
}

void ReleaseGate::_start() {
    ReleaseService* release = _release();
    // Callers need not check anything: a second call, a call before completion or one without a
    // service has no effect.
    if (!_complete || _started || !release)
        return;
    _started = true;
    _listened = release;
    _releaseConnection = connect(release, &ReleaseService::changed, this, &ReleaseGate::_onRelease);
    if (AppLifecycle* lifecycle = _services()->appLifecycle())
        _lifecycleConnection = connect(lifecycle, &AppLifecycle::changed, this, &ReleaseGate::_onLifecycle);
    _tasks.start(refreshUnwatched(release, std::chrono::milliseconds::zero()), "release gate refresh");
    // The forced state is taken from the held release at once; only the prompts and the forced
    // report wait for the frame.
    _follow();
    // The cached release acts before any answer, once the first frame is up.
    _firstFramePending = true;
    _waitForFrame();
}

// A prompt run under way is not cancelled here; it sees `_started` before its next announcement.
// The shown ids stay, so a change of shell does not repeat an announcement.
void ReleaseGate::_stop() {
    disconnect(_releaseConnection);
    disconnect(_lifecycleConnection);
    disconnect(_frame);
    _releaseConnection = _lifecycleConnection = _frame = {};
    _listened = nullptr;
    _started = false;
    _firstFramePending = false;
}

void ReleaseGate::_waitForFrame() {
    QQuickWindow* target = window();
    // A live `_frame` means a wait is already set up, and a second one would run `_onRelease`
    // twice.
    if (!_firstFramePending || _frame || !target)
        return;
    _frame = connect(
        target, &QQuickWindow::frameSwapped, this,
        [this] {
            _frame = {};
            // The call is queued, so `_stop` may have cleared the flag between the swap and this
            // point.
            if (!_firstFramePending)
                return;
            _firstFramePending = false;
            _onRelease();
        },
        Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    // An idle window may draw no further frame by itself, so one is requested.
    target->update();
}

void ReleaseGate::_follow() {
    ReleaseService* release = _release();
    // Without a service the gate counts as not forced, which also releases the shell's hold below.
    const bool forced = release && release->need() == UpdateNeed::required;
    _forced = forced;
    // The forced page hides the shell for good: what it played must not go
    // on behind the page.
    if (_shell)
        _shell->setHeld(forced);
    // The detail follows the target version even while the state stays.
    emit forcedChanged();
}

void ReleaseGate::_onRelease() {
    ReleaseService* release = _release();
    if (!release || !_started)
        return;
    _follow();
    if (release->need() != UpdateNeed::required) {
        _tasks.start(_prompt(), "release prompt");
        return;
    }
    // This flag is not cleared again, so the return to the first route and the analytics event
    // happen once per gate. Later changes still refresh the detail text through `_follow`.
    if (_forcedReported)
        return;
    SheetCloseWatch::byApp();
    if (RouteStack* stack = RouteStack::of(this))
        stack->popToFirst();
    _forcedReported = true;
    _services()->analytics().track(QStringLiteral("update_notice_shown"),
                                   Json{{"targetVersion", updateTargetVersion(*release).toStdString()},
                                        {"required", true}});
}

void ReleaseGate::_onLifecycle(AppLifecycleState state) {
    ScreenServices* services = _services();
    if (!services)
        return;
    if (state == AppLifecycleState::resumed) {
        if (ReleaseService* release = _release())
            _tasks.start(refreshUnwatched(release, std::nullopt), "release gate refresh");
        // Tells a real return from a first `resumed`. For hidden, paused, resumed, the exchanges
        // give one backgrounded and one foregrounded event; a `resumed` with no background before
        // it only refreshes.
        if (std::exchange(_background, false))
            services->analytics().foregrounded();
    } else if (state == AppLifecycleState::hidden || state == AppLifecycleState::paused) {
        // Started in the analytics' own task scope, so destroying the gate does not cancel it.
        if (!std::exchange(_background, true))
            services->analytics().tasks().start(services->analytics().backgrounded(), "backgrounded");
    }
}

void ReleaseGate::startForcedUpdate() {
    if (ScreenServices* services = _services())
        _tasks.start(startUpdate(*services, true), "forced update");
}

QCoro::Task<> ReleaseGate::_prompt() {
    // A request during a run only sets a flag. Three changes while a dialog is open therefore lead
    // to one further run, not three.
    if (_busy) {
        _again = true;
        co_return;
    }
    QPointer<ReleaseGate> self(this);
    _busy = true;
    do {
        _again = false;
        // An exception must not leave the loop, or `_busy` would stay set and block later prompts.
        try {
            auto run = _promptRun();
            co_await std::move(run);
        } catch (...) {
            reportUncaught(QStringLiteral("release prompt"), std::current_exception());
        }
        // The gate can be destroyed while a dialog is open, and no member may be touched after
        // that.
        if (!self)
            co_return;
        ++_promptRuns;
    } while (_again && _started);
    _busy = false;
    _again = false;
    emit promptRunEnded();
}

QCoro::Task<> ReleaseGate::_promptRun() {
    QPointer<ReleaseGate> self(this);
    QPointer<ReleaseService> release(_release());
    ScreenServices* services = _services();
    if (!release || !services)
        co_return;
    const QDateTime now = wallNow();

    if (release->optionalPromptDueAt(now)) {
        // Marked before the dialog opens, so the showing is recorded even if the gate goes while
        // it is open.
        release->markOptionalPrompted(now);
        auto showing = showOptionalUpdate(this, *services);
        co_await std::move(showing);
        if (!self || !release || !_started)
            co_return;
    }

    // A copy of the list, judged by the time read before the optional prompt. Release changes
    // during the dialogs do not disturb the loop.
    const std::vector<Announcement> due = release->due(now);
    for (const Announcement& announcement : due) {
        // Checked before each announcement, because an update may have become required while the
        // previous dialog was open.
        if (!self || !release || !_started || release->need() == UpdateNeed::required)
            co_return;
        if (_shownIds.contains(announcement.id))
            continue;
        // Recorded before the wait. The set limits an announcement to one showing per gate; a
        // one-shot one is also reported to the service as seen.
        _shownIds.insert(announcement.id);
        if (announcement.oneShot)
            release->markAnnouncementSeen(announcement.id);
        const std::string id = announcement.id.toStdString();
        services->analytics().track(QStringLiteral("app_announcement"), Json{{"id", id}, {"action", "shown"}});

        const QString gotIt = UiText::gotIt();
        const QString view = UiText::view();
        const bool hasAction = announcement.actionUrl.has_value();
        AppDialogBuilder builder =
            appAlertDialog(QString(), announcement.textFor(currentUiLocale()),
                           [gotIt, view, hasAction](AppDialog& d) -> QList<AppDialogAction*> {
                               // The actions hold a guarded pointer, so a press after the dialog
                               // has gone does nothing.
                               QPointer<AppDialog> dialog(&d);
                               QList<AppDialogAction*> actions{new AppDialogAction(gotIt, [dialog] {
                                   if (dialog)
                                       dialog->close(false);
                               })};
                               if (hasAction)
                                   actions << new AppDialogAction(
                                       view,
                                       [dialog] {
                                           if (dialog)
                                               dialog->close(true);
                                       },
                                       /*primary*/ true);
                               return actions;
                           });
        auto showing = showAppDialog(this, std::move(builder));
        const std::optional<QVariant> result = co_await std::move(showing);
        if (!self || !release)
            co_return;
        // "View" closes with true and counts as a click. "Got it" closes with false, and that or
        // no result at all counts as a dismissal.
        const bool clicked = result && result->toBool();
        services->analytics().track(QStringLiteral("app_announcement"),
                                    Json{{"id", id}, {"action", clicked ? "click" : "dismiss"}});
        if (clicked && announcement.actionUrl)
            openExternal(*announcement.actionUrl);
    }
}

}  // namespace orvelle
