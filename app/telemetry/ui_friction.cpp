/*
 * Counts signs of trouble with the controls, such as repeated taps, settings put back or a panel
 * closed untouched, and reports the totals as JSON. Counting runs inside _safe, which logs
 * exceptions and ignores calls after disposal. _sync comes before a count is added, because it
 * closes the report of the previous attempt when another becomes current. _add then arms a
 * one-shot timer that ends in flush. Totals survive a flush, so reports with the same span repeat
 * and extend each other until _renew starts a new span.
 */
#include "app/telemetry/ui_friction.h"

#include <QDebug>

#include <algorithm>
#include <exception>

namespace orvelle {

namespace {

constexpr int kCounterCap = 99;
// Two drags this close together are one struggle with the caption's place.
constexpr std::int64_t kDragBurstMs = 30'000;
constexpr std::int64_t kTapAgainMs = 1'000;
constexpr std::int64_t kRapidTapsMs = 2'000;
constexpr int kRapidTaps = 3;
constexpr std::int64_t kOpenCloseMs = 2'000;
constexpr std::int64_t kFlipFlopMs = 30'000;
constexpr std::int64_t kRestartMs = 10'000;
constexpr std::int64_t kFullscreenFlipMs = 30'000;
constexpr int kFullscreenFlips = 3;

// Keeps the times of `times` within `windowMs` of `now`, adds `now`, and
// answers whether `burst` of them are now held (the list is then emptied).
bool burstOf(std::vector<std::int64_t>& times, std::int64_t now, std::int64_t windowMs, int burst) {
    // With a window of 2 000 and a burst of 3, times 0, 900 and 1 800 answer true on the third.
    // With 2 100 as the third, the 0 is dropped and only two are held.
    times.erase(std::remove_if(times.begin(), times.end(), [&](std::int64_t t) { return now - t > windowMs; }),
                times.end());
    times.push_back(now);
    if (int(times.size()) < burst)
        return false;
    times.clear();
    return true;
}

}  // namespace

// The first span comes from _newId, so the class must declare _newId ahead of _span: members are
// initialised in order of declaration.
UiFriction::UiFriction(Clock& clock, QString source, AttemptOf attemptOf, Emit report, NewId newId, QObject* parent)
    : QObject(parent)
    , _clock(clock)
    , _source(std::move(source))
    , _attemptOf(std::move(attemptOf))
    , _emitTo(std::move(report))
    , _newId(newId ? std::move(newId) : NewId([] { return newAttemptId(); }))
    , _span(_newId()) {}

// An exception from a provider or the report callback ends here and does not reach the control
// that made the call. Changes the body made before it remain.
template <typename F>
void UiFriction::_safe(const char* operation, F&& body) {
    if (_disposed)
        return;
    try {
        body();
    } catch (const std::exception& e) {
        qWarning() << "ui friction:" << operation << e.what();
    } catch (...) {
        qWarning() << "ui friction:" << operation << "failed";
    }
}

int UiFriction::count(const QString& name) const {
    for (const auto& [counter, n] : _counts) {
        if (counter == name)
            return n;
    }
    return 0;
}

void UiFriction::_sync() {
    const std::optional<QString> current = _attemptOf ? _attemptOf() : std::nullopt;
    // Without a current attempt the last known one stays, and counts go on under it.
    if (!current || current == _attempt)
        return;
    // The order matters: the old counts are sent under the old attempt, then cleared, and only
    // then is the new one stored. Counts made before the first attempt are not sent here; that
    // attempt takes them over.
    if (_attempt) {
        _emit();
        _renew();
    }
    _attempt = current;
}

// Only what is reported starts over. Tap times, the last drag and setting values carry on, so a
// burst can span two attempts.
void UiFriction::_renew() {
    _span = _newId();
    _counts.clear();
    _fromPct.reset();
    _toPct.reset();
    _dirty = false;
}

// For callers that have not synced yet; those that have, such as tap and drag, use _add directly.
void UiFriction::_count(const QString& name) {
    _sync();
    _add(name);
}

void UiFriction::_add(const QString& name) {
    auto it = std::find_if(_counts.begin(), _counts.end(), [&](const auto& c) { return c.first == name; });
    if (it == _counts.end()) {
        _counts.emplace_back(name, 0);
        it = std::prev(_counts.end());
    }
    // A counter that reached the cap says all it can: it stays and marks nothing.
    if (it->second >= kCounterCap)
        return;
    ++it->second;
    _markDirty();
}

void UiFriction::_markDirty() {
    _dirty = true;
    // A pending timer is not pushed back, so steady activity cannot delay the report.
    if (_timerPending)
        return;
    _timerPending = true;
    // A cancelled callback still fires, and the number tells it apart: armed as 1, cancelled to 2,
    // armed again as 3, the first callback finds 1 outdated and does nothing.
    const quint64 generation = ++_timerGeneration;
    _clock.singleShot(kFlushAfter, this, [this, generation] {
        if (!_timerPending || generation != _timerGeneration)
            return;
        _timerPending = false;
        flush();
    });
}

void UiFriction::_cancelTimer() {
    _timerPending = false;
    ++_timerGeneration;
}

void UiFriction::_emit() {
    _cancelTimer();
    // Nothing changed since the last report, so sending would only repeat it.
    if (!_dirty || _counts.empty())
        return;
    _dirty = false;
    Json props = Json::object();
    props["source"] = _source.toStdString();
    if (_attempt)
        props["attempt"] = _attempt->toStdString();
    props["span"] = _span.toStdString();
    props["mv"] = 1;
    // The counts are totals of the span and are not cleared: two drags, a flush and one more drag
    // report 2 and then 3, which must not be added up.
    for (const auto& [counter, n] : _counts)
        props[counter.toStdString()] = n;
    if (_fromPct)
        props["fromPct"] = *_fromPct;
    if (_toPct)
        props["toPct"] = *_toPct;
    if (_emitTo)
        _emitTo(props);
}

void UiFriction::control(const QString& action, const Json& option, const Json& value) {
    _safe("control", [&] {
        // Opening the panel is no use of it. These two return before _panelTouched is set;
        // otherwise "openClose" could not be counted.
        if (action == QLatin1String("settings_open") || action == QLatin1String("panel_toggle"))
            return;
        if (action == QLatin1String("display_mode_change") || action == QLatin1String("speed") ||
            action == QLatin1String("aspect")) {
            // For these actions the option is the new value and the action serves as the setting's
            // name; for "caption_setting" below the option is the name.
            _setting(action, option);
            return;
        }
        if (action == QLatin1String("translate_stop")) {
            // Kept for userStart, which counts a restart if it follows within 10 000 ms.
            _stoppedAt = now();
        } else if (action == QLatin1String("language_change")) {
            if (option == "source")
                _count(QStringLiteral("srcLang"));
            else if (option == "target")
                _count(QStringLiteral("tgtLang"));
        } else if (action == QLatin1String("caption_setting")) {
            if (option.is_string() && option != "drag")
                _setting(QString::fromStdString(option.get<std::string>()), value);
        }
        _panelTouched = true;
    });
}

void UiFriction::setting(const QString& name, const Json& value) {
    _safe("setting", [&] { _setting(name, value); });
}

void UiFriction::_setting(const QString& name, const Json& value) {
    _panelTouched = true;
    if (value.is_null())
        return;
    const auto known = _settingValues.constFind(name);
    // The old value is copied out before the insert overwrites it. A setting seen for the first
    // time has none and only becomes the baseline.
    const std::optional<Json> previous = known == _settingValues.constEnd() ? std::nullopt : std::optional(*known);
    _settingValues.insert(name, value);
    if (!previous || *previous == value)
        return;
    const auto change = _settingChanges.constFind(name);
    // A change from 1 to 2 stores 1 as its origin; going back to 1 within 30 000 ms matches it and
    // counts one "flipFlop". The record is then removed, so the next change starts a new pair.
    if (change != _settingChanges.constEnd() && change->from == value && now() - change->at <= kFlipFlopMs) {
        _settingChanges.remove(name);
        _count(QStringLiteral("flipFlop"));
        return;
    }
    _settingChanges.insert(name, SettingChange{now(), *previous});
}

void UiFriction::seed(const Json& values) {
    _safe("seed", [&] { _seed(values); });
}

// Takes values as a baseline without counting them or touching the panel. A value that differs
// also drops the recorded change, so a later one is not paired with it; an equal value leaves that
// record alone.
void UiFriction::_seed(const Json& values) {
    if (!values.is_object())
        return;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it.value().is_null())
            continue;
        const QString name = QString::fromStdString(it.key());
        const auto known = _settingValues.constFind(name);
        if (known != _settingValues.constEnd() && *known == it.value())
            continue;
        _settingValues.insert(name, it.value());
        _settingChanges.remove(name);
    }
}

void UiFriction::settings(const SettingsOf& provider) {
    _safe("settings", [&] {
        if (!provider)
            return;
        const Json values = provider();
        if (!values.is_object())
            return;
        // Unlike seed, this treats each difference as a change by the user, so it can count a
        // flip-flop.
        for (auto it = values.begin(); it != values.end(); ++it)
            _setting(QString::fromStdString(it.key()), it.value());
    });
}

void UiFriction::panelOpened(const SettingsOf& current) {
    _safe("panel opened", [&] {
        _panelOpenedAt = now();
        _panelTouched = false;
        if (current)
            _seed(current());
    });
}

void UiFriction::panelClosed() {
    _safe("panel closed", [&] {
        // Taken and cleared at once, so a second close without an opening counts nothing.
        const std::optional<std::int64_t> openedAt = _panelOpenedAt;
        _panelOpenedAt.reset();
        if (openedAt && !_panelTouched && now() - *openedAt <= kOpenCloseMs)
            _count(QStringLiteral("openClose"));
    });
}

void UiFriction::touched() { _panelTouched = true; }

void UiFriction::tap(const QString& control) {
    _safe("tap", [&] {
        ++_actions;
        _sync();
        const std::int64_t t = now();
        const auto last = _lastTapAt.constFind(control);
        // Taps on one control at 0, 600 and 1 200 count "tapAgain" twice and, on the third,
        // "rapidTaps" once. Times are kept per control, so quick taps on different ones count
        // neither.
        if (last != _lastTapAt.constEnd() && t - *last <= kTapAgainMs)
            _add(QStringLiteral("tapAgain"));
        _lastTapAt.insert(control, t);
        if (burstOf(_tapTimes[control], t, kRapidTapsMs, kRapidTaps))
            _add(QStringLiteral("rapidTaps"));
    });
}

void UiFriction::userStart() {
    _safe("user start", [&] {
        _panelTouched = true;
        if (!_stoppedAt)
            return;
        const std::int64_t since = now() - *_stoppedAt;
        // A stop is used up by the next start, whether or not that start was quick enough to
        // count.
        _stoppedAt.reset();
        if (since <= kRestartMs)
            _count(QStringLiteral("restarts"));
    });
}

void UiFriction::acted() { ++_actions; }

void UiFriction::reload() {
    _safe("reload", [&] { _count(QStringLiteral("reloads")); });
}

void UiFriction::snapBack() {
    _safe("snap back", [&] { _count(QStringLiteral("snapBacks")); });
}

void UiFriction::loginShut() {
    _safe("login shut", [&] { _count(QStringLiteral("loginShut")); });
}

void UiFriction::login(bool cancelled, std::optional<bool> methodPicked) {
    // An empty methodPicked does not equal false, so a cancelled login counts only when it is
    // known that no method was picked.
    if (cancelled && methodPicked == false)
        loginShut();
}

void UiFriction::drag(int fromPercent, bool lifted, int toPercent) {
    _safe("drag", [&] {
        _sync();
        const std::int64_t t = now();
        _add(QStringLiteral("drags"));
        // Drags at 0, 10 000 and 20 000 give three "drags" and two "dragBurst", as each is
        // compared with the one before.
        if (_lastDragAt && t - *_lastDragAt <= kDragBurstMs)
            _add(QStringLiteral("dragBurst"));
        _lastDragAt = t;
        if (lifted)
            _add(QStringLiteral("liftedDrags"));
        // The start is kept from the first drag of the span and the end from the latest, so
        // together they show the whole move.
        if (!_fromPct)
            _fromPct = std::clamp(fromPercent, 0, 100);
        const int to = std::clamp(toPercent, 0, 100);
        if (_toPct != to) {
            _toPct = to;
            // Needed once the drag counters are at their cap: they no longer mark a change, yet
            // the new position must still be sent.
            _markDirty();
        }
    });
}

void UiFriction::fullscreenFlip() {
    _safe("full-screen flip", [&] {
        _sync();
        if (burstOf(_fsFlipTimes, now(), kFullscreenFlipMs, kFullscreenFlips))
            _add(QStringLiteral("fsFlips"));
    });
}

void UiFriction::flush() {
    _safe("flush", [&] {
        _sync();
        _emit();
    });
}

void UiFriction::dispose() {
    // Must come before _disposed is set, because _safe would then skip the last report.
    flush();
    _cancelTimer();
    _disposed = true;
}

}  // namespace orvelle
