/*
 * Keeps a list of whole-video runs under string keys, tells attached views whether a run is
 * working, and mirrors the runs in the host's background notice. A run's change signal passes
 * through PreparerWork into _sync, which informs the views, reports runs that ended in the
 * background, and updates or ends the notice. Control flows the other way when a host hook or a
 * lifecycle change pauses or resumes runs. A view can attach only to a run already added; a run
 * without views stays until it is removed or pruned, while a web run goes with its last view. View
 * callbacks may remove runs, so loops that call out walk a copy of the keys and look each run up
 * again.
 */
#include "app/translation/whole_video_runs.h"

#include "app/core/base/async.h"
#include "app/core/desktop_background_host.h"
#include "app/core/i18n/ui_text.h"
#include "app/translation/whole_video_preparer.h"

#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace orvelle {

namespace {

// Owns a preparer and turns its Qt signal into one replaceable callback, so the run list depends
// only on the WholeVideoWork interface.
class PreparerWork : public WholeVideoWork {
public:
    explicit PreparerWork(std::unique_ptr<WholeVideoPreparer> preparer) : _preparer(std::move(preparer)) {
        // The preparer itself is the connection's context, so the connection ends with it and the
        // captured `this`, its owner, is not used afterwards.
        QObject::connect(_preparer.get(), &WholeVideoPreparer::changed, _preparer.get(), [this] {
            // A copy: the listener may remove the run and with it this object.
            if (auto listener = _listener)
                listener();
        });
    }
    WholeVideoState state() const override { return _preparer->state(); }
    bool looping() const override { return _preparer->looping(); }
    bool pausing() const override { return _preparer->pausing(); }
    double fraction() const override { return _preparer->fraction(); }
    WholeVideoProgress progress() const override { return _preparer->progress(); }
    void pause() override { _preparer->pause(); }
    void resume() override { _preparer->resume(); }
    void dispose() override { _preparer->dispose(); }
    void listen(std::function<void()> onChanged) override { _listener = std::move(onChanged); }
    WholeVideoPreparer* preparer() override { return _preparer.get(); }

private:
    std::unique_ptr<WholeVideoPreparer> _preparer;
    std::function<void()> _listener;
};

}  // namespace

std::unique_ptr<WholeVideoWork> WholeVideoWork::of(std::unique_ptr<WholeVideoPreparer> preparer) {
    return std::make_unique<PreparerWork>(std::move(preparer));
}

// Joins the parts with "|". A missing source language leaves an empty field, and the address is
// appended only when given: route "asr", media "m1" and target "de" make "asr|m1|de|", and with
// address "x" they make "asr|m1|de||x".
QString wholeVideoKey(const std::optional<QString>& mediaAddress, const QString& route, const QString& mediaId,
                      const std::optional<QString>& sourceLanguage, const QString& targetLanguage) {
    QStringList parts{route, mediaId, targetLanguage, sourceLanguage.value_or(QString())};
    if (mediaAddress)
        parts << *mediaAddress;
    return parts.join(QLatin1Char('|'));
}

WholeVideoRun::WholeVideoRun(QString key, std::unique_ptr<WholeVideoWork> preparer, bool web, QString routeGroup,
                             QString routeMaterial, QString title)
    : key(std::move(key)),
      preparer(std::move(preparer)),
      title(std::move(title)),
      web(web),
      routeGroup(std::move(routeGroup)),
      routeMaterial(std::move(routeMaterial)) {}

// The hooks hold a guarded pointer, so a call that comes after this object's destruction does
// nothing.
WholeVideoRuns::WholeVideoRuns(DesktopBackgroundHost& host, QObject* parent) : QObject(parent), _host(host) {
    QPointer<WholeVideoRuns> self(this);
    _host.setPauseHook([self] {
        if (self)
            self->pauseAll();
    });
    _host.setExpiryHook([self] {
        if (self)
            self->_onExpired();
    });
}

WholeVideoRuns::~WholeVideoRuns() {
    _host.setPauseHook({});
    _host.setExpiryHook({});
    // Listeners are cleared before the disposal so that nothing calls back into a half-destroyed
    // list. The views' callbacks are not called here, unlike in remove().
    for (auto& run : _runs) {
        run->preparer->listen({});
        run->preparer->dispose();
    }
}

// Returns copies in the order the runs were added, so callers may remove runs while they walk the
// result.
std::vector<QString> WholeVideoRuns::keys() const {
    std::vector<QString> out;
    out.reserve(_runs.size());
    for (const auto& run : _runs)
        out.push_back(run->key);
    return out;
}

// The pointer holds until that run is removed; adding or removing other runs does not move it,
// since the list stores owning pointers. Null for an unknown key.
WholeVideoRun* WholeVideoRuns::operator[](const QString& key) const {
    for (const auto& run : _runs) {
        if (run->key == key)
            return run.get();
    }
    return nullptr;
}

WholeVideoRun& WholeVideoRuns::add(WholeVideoRun run) {
    // A run already under this key is removed first, with its views told, so keys stay unique.
    remove(run.key);
    _runs.push_back(std::make_unique<WholeVideoRun>(std::move(run)));
    WholeVideoRun& stored = *_runs.back();
    QPointer<WholeVideoRuns> self(this);
    stored.preparer->listen([self] {
        if (self)
            self->_sync();
    });
    _host.requestNotifications();
    _prune();
    emit changed();
    return stored;
}

// Registers a view, replacing its earlier attachment, and reports the current running state to it
// at once. Null when the key is unknown.
WholeVideoRun* WholeVideoRuns::attach(const QString& key, const void* view, WholeVideoRun::Running running,
                                      WholeVideoRun::Removed removed) {
    WholeVideoRun* run = (*this)[key];
    if (!run)
        return nullptr;
    auto& list = run->attachments;
    list.erase(std::remove_if(list.begin(), list.end(), [view](const auto& a) { return a.view == view; }),
               list.end());
    list.push_back({view, running, std::move(removed)});
    const bool isRunning = run->preparer->state() == WholeVideoState::running;
    if (running)
        running(isRunning);
    // Looked up again because the callback just called may have removed the run.
    return (*this)[key];
}

void WholeVideoRuns::detach(const QString& key, const void* view) {
    WholeVideoRun* run = (*this)[key];
    if (!run)
        return;
    auto& list = run->attachments;
    auto it = std::find_if(list.begin(), list.end(), [view](const auto& a) { return a.view == view; });
    if (it == list.end())
        return;
    // Copied and erased before the call, so the callback sees a list without this view and may
    // change it freely. The view's `removed` callback is not called on a detach.
    const WholeVideoRun::Attachment gone = *it;
    list.erase(it);
    if (gone.running)
        gone.running(false);
    run = (*this)[key];  // the callback may have removed it
    if (!run)
        return;
    if (run->web && run->attachments.empty()) {
        remove(key);
        return;
    }
    _prune();
}

// Takes the run out of the list before any callback runs, so a view that looks the key up or
// removes it again finds nothing. The local owner keeps the run alive until the views have been
// told and the preparer is disposed.
void WholeVideoRuns::remove(const QString& key) {
    auto it = std::find_if(_runs.begin(), _runs.end(), [&](const auto& r) { return r->key == key; });
    if (it == _runs.end())
        return;
    std::unique_ptr<WholeVideoRun> run = std::move(*it);
    _runs.erase(it);
    run->preparer->listen({});
    const auto attachments = std::move(run->attachments);
    run->attachments.clear();
    for (const auto& a : attachments) {
        if (a.running)
            a.running(false);
        if (a.removed)
            a.removed();
    }
    run->preparer->dispose();
    _sync();
    emit changed();
}

void WholeVideoRuns::removeAll() {
    for (const QString& key : keys())
        remove(key);
}

// Leaves `autoPaused` unset, so these runs stay paused when the application returns to the
// foreground.
void WholeVideoRuns::pauseAll() {
    for (const QString& key : keys()) {
        if (WholeVideoRun* run = (*this)[key]; run && run->preparer->state() == WholeVideoState::running)
            run->preparer->pause();
    }
}

void WholeVideoRuns::_autoPause() {
    for (const QString& key : keys()) {
        WholeVideoRun* run = (*this)[key];
        // A run whose pause was already requested is skipped and not marked, so the return to the
        // foreground does not undo that pause.
        if (run && run->preparer->state() == WholeVideoState::running && !run->preparer->pausing()) {
            // Set before pause(), because a change notification raised by the pause reaches _sync,
            // which reads this mark.
            run->autoPaused = true;
            run->preparer->pause();
        }
    }
}

void WholeVideoRuns::_onExpired() {
    // Set before the runs are paused, so that the _sync calls this causes return before they touch
    // the host's notice.
    _expired = true;
    _lastProgress.reset();
    _autoPause();
    _progressShown = false;
}

void WholeVideoRuns::stopConflictingRoute(const QString& routeGroup, const QString& routeMaterial) {
    // Keys are collected first because remove() changes the list being walked. Runs of the group
    // that already use the same material stay.
    std::vector<QString> doomed;
    for (const auto& run : _runs) {
        if (run->routeGroup == routeGroup && run->routeMaterial != routeMaterial)
            doomed.push_back(run->key);
    }
    for (const QString& key : doomed)
        remove(key);
}

void WholeVideoRuns::observe(AppLifecycle& source) {
    connect(&source, &AppLifecycle::changed, this, [this](AppLifecycleState state) { lifecycle(state); });
}

void WholeVideoRuns::lifecycle(AppLifecycleState state) {
    switch (state) {
    case AppLifecycleState::resumed:
        _foreground = true;
        // Cleared before the runs resume, so their notifications can show progress again.
        _expired = false;
        _host.foreground();
        for (const QString& key : keys()) {
            WholeVideoRun* run = (*this)[key];
            if (run && run->autoPaused) {
                run->autoPaused = false;
                run->preparer->resume();
            }
        }
        _sync();
        return;
    case AppLifecycleState::hidden:
    case AppLifecycleState::paused:
        // Going to the background may report both hidden and paused; only the first one has an
        // effect.
        if (!_foreground)
            return;
        _foreground = false;
        _sync();
        return;
    case AppLifecycleState::inactive:
    case AppLifecycleState::detached:
        _sync();
        return;
    }
}

// Brings views, result notices and the progress notice in line with the runs. It can be entered
// again through a view's callback, for instance by way of remove().
void WholeVideoRuns::_sync() {
    // Callbacks may remove runs: walk the keys as they stood and look each
    // run up again.
    const std::vector<QString> order = keys();
    int idle = 0;
    QString activeKey;
    int active = 0;
    for (const QString& key : order) {
        WholeVideoRun* run = (*this)[key];
        if (!run)
            continue;
        const bool running = run->preparer->state() == WholeVideoState::running;
        const auto attachments = run->attachments;
        for (const auto& a : attachments) {
            if (a.running)
                a.running(running);
        }
        run = (*this)[key];
        if (!run)
            continue;
        if (run->preparer->looping()) {
            ++active;
            // The last looping run in list order supplies the notice's title and percentage; the
            // others only enter as a count, so three looping runs give 2.
            activeKey = key;
        } else if (run->attachments.empty()) {
            ++idle;
        }
        const std::optional<WholeVideoState> previous = run->lastState;
        const WholeVideoState now = run->preparer->state();
        run->lastState = now;
        // A result is shown only in the background and only on the step out of running since the
        // last pass. A run seen for the first time has no previous state and therefore gives none.
        if (!_foreground && previous == WholeVideoState::running && now != WholeVideoState::running &&
            !run->autoPaused) {
            const WholeVideoProgress p = run->preparer->progress();
            if (now == WholeVideoState::done)
                _host.result(UiText::wholeVideo(), UiText::wholeVideoDoneText(p), run->title);
            else if (now == WholeVideoState::stopped)
                _host.result(UiText::wholeVideo(), UiText::wholeVideoStopNotice(p), run->title);
        }
    }
    if (idle > kIdleLimit && !_pruneScheduled) {
        _pruneScheduled = true;
        // Queued instead of called directly, because this pass may be running inside a preparer's
        // own signal and pruning destroys runs. The flag keeps it to one queued call.
        QMetaObject::invokeMethod(this, [this] { _prune(); }, Qt::QueuedConnection);
    }
    emit changed();
    if (_expired)
        return;
    WholeVideoRun* last = active > 0 ? (*this)[activeKey] : nullptr;
    if (last) {
        const WholeVideoProgress p = last->preparer->progress();
        const QString notice = UiText::wholeVideoNotice(p, active - 1);
        // Rounded down, so 0.996 shows as 99 and 100 appears only when every window is settled.
        const int percent = int(std::floor(last->preparer->fraction() * 100));
        const bool pausing = last->preparer->pausing();
        const QString signature = QStringList{last->title, notice, QString::number(percent),
                                              pausing ? QStringLiteral("true") : QStringLiteral("false")}
                                      .join(QLatin1Char('|'));
        // The signature covers what the notice displays, so changes that leave its text,
        // percentage and pause state alone do not reach the host.
        if (_lastProgress == signature)
            return;
        _lastProgress = signature;
        const bool shownBefore = _progressShown;
        _progressShown = true;
        std::optional<QString> action;
        if (!pausing)
            action = UiText::menuPause();
        _sendProgress(last->title, action, percent, notice, shownBefore);
        return;
    }
    if (_progressShown) {
        _progressShown = false;
        _lastProgress.reset();
        _host.stop();
    }
}

void WholeVideoRuns::_sendProgress(const QString& title, std::optional<QString> action, int percent,
                                   const QString& notice, bool shownBefore) {
    QPointer<WholeVideoRuns> self(this);
    // The host answers by itself; at quit the runs only stop awaiting it.
    QCoro::Task<bool> answer =
        _tasks.guard(_host.progress(UiText::wholeVideo(), std::move(action), percent, notice, title));
    // The lambda captures nothing and takes its state as parameters, which the coroutine frame
    // keeps; captures would die with the temporary lambda at the first suspension.
    _tasks.start(
        [](QPointer<WholeVideoRuns> self, QCoro::Task<bool> answer, bool shownBefore) -> QCoro::Task<> {
            const bool taken = co_await std::move(answer);
            if (!self)
                co_return;
            // A refused first notice counts as not shown, so no stop is sent for it later. A
            // refusal after an earlier notice leaves the flag as it is.
            if (!taken && !shownBefore)
                self->_progressShown = false;
        }(self, std::move(answer), shownBefore),
        "whole video progress");
}

// Removes the longest-listed runs that have neither views nor a working loop until kIdleLimit
// remain: two over the limit means the first two go. Idleness is judged afresh here, since a run
// may have gained a view or resumed after the call was queued.
void WholeVideoRuns::_prune() {
    _pruneScheduled = false;
    std::vector<QString> idle;
    for (const auto& run : _runs) {
        if (run->attachments.empty() && !run->preparer->looping())
            idle.push_back(run->key);
    }
    if (int(idle.size()) <= kIdleLimit)
        return;
    const std::size_t excess = idle.size() - kIdleLimit;
    for (std::size_t i = 0; i < excess; ++i)
        remove(idle[i]);
}

}  // namespace orvelle
