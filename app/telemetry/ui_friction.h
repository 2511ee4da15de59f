#pragma once
// The player's UI-friction session: counts signs that the player's controls
// frustrate the user (repeated and rapid taps, panels opened and shut with
// nothing done, settings flipped back and forth, translation restarted right
// after a stop, full-screen toggled again and again, caption drags in bursts
// or springing back, language changes, stream reloads, sign-ins shut without
// a choice) and reports them as "app_ui_friction".
//
// Counts are grouped in spans, one per translation attempt. A span's report
// carries its running totals, so a later report of a span supersedes the
// earlier ones. Reports go out 300 s after the first change since the last
// one, when the attempt changes, on `flush` (the player's tab hidden, the
// viewing ended, the application in the background) and on `dispose`.
//
// Friction is a side report: every operation swallows its own errors so
// that it can never break the control that feeds it, and does nothing once
// the session is disposed.

#include "app/core/base/clock.h"
#include "app/telemetry/analytics.h"

#include <nlohmann/json.hpp>

#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace orvelle {

class UiFriction : public QObject, public BackgroundReport {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    // The id of the current translation attempt, or none.
    using AttemptOf = std::function<std::optional<QString>()>;
    // Receives the properties of one report.
    using Emit = std::function<void(const Json& props)>;
    using NewId = std::function<QString()>;
    // A map of setting name to value (a JSON object); null values are "unknown".
    using SettingsOf = std::function<Json()>;

    static constexpr std::chrono::milliseconds kFlushAfter{300'000};

    // `newId` defaults to `newAttemptId`; without `attemptOf` every count
    // belongs to one span, without `report` reports go nowhere.
    explicit UiFriction(Clock& clock = Clock::system(), QString source = QStringLiteral("local"),
                        AttemptOf attemptOf = {}, Emit report = {}, NewId newId = {}, QObject* parent = nullptr);

    // A control of the player was used. `option` is the control's option (a
    // language side, a caption setting, a display mode, a speed, an aspect),
    // `value` the caption setting's chosen option or its level.
    void control(const QString& action, const Json& option = Json(), const Json& value = Json());
    // A setting now has `value`; flipping it back within 30 s counts.
    void setting(const QString& name, const Json& value);
    // Known values that are not the user's doing: stored, nothing counted.
    void seed(const Json& values);
    // `setting` for each entry of the provider's map.
    void settings(const SettingsOf& provider);
    void panelOpened(const SettingsOf& current = {});
    void panelClosed();
    // The user did something in the open panel.
    void touched();
    // A tap on the control `control` (such as "panel" or "lock").
    void tap(const QString& control);
    // The user (not the automatic start) started translation.
    void userStart();
    // A user action: a seek, a shortcut, the controls toggled, a tap on the video.
    void acted();
    void reload();
    void snapBack();
    void loginShut();
    // A sign-in ended; `methodPicked` is none when no method chooser was shown.
    void login(bool cancelled, std::optional<bool> methodPicked);
    // A caption drag from `fromPercent` to `toPercent` of the video height
    // (bottom distance); `lifted` when it started above the player's controls.
    void drag(int fromPercent, bool lifted, int toPercent);
    void fullscreenFlip();
    void flush();
    // A last report; the session does nothing afterwards.
    void dispose();
    void backgrounded() override { flush(); }

    // User actions so far; the caption overlay compares it before and after a
    // drag report to tell whether the user went on to other things.
    int actions() const { return _actions; }

    // State, for tests.
    int count(const QString& name) const;
    std::optional<int> dragFrom() const { return _fromPct; }
    std::optional<int> dragTo() const { return _toPct; }
    std::optional<QString> attempt() const { return _attempt; }
    QString span() const { return _span; }
    bool isDirty() const { return _dirty; }
    bool flushTimerPending() const { return _timerPending; }
    bool disposed() const { return _disposed; }
    QString source() const { return _source; }

private:
    struct SettingChange {
        std::int64_t at;
        Json from;
    };

    template <typename F>
    void _safe(const char* operation, F&& body);
    std::int64_t now() const { return _clock.monotonicMs(); }
    void _sync();
    void _renew();
    void _count(const QString& name);
    void _add(const QString& name);
    void _markDirty();
    void _emit();
    void _setting(const QString& name, const Json& value);
    void _seed(const Json& values);
    void _cancelTimer();

    Clock& _clock;
    QString _source;
    AttemptOf _attemptOf;
    Emit _emitTo;
    NewId _newId;

    QString _span;
    std::optional<QString> _attempt;
    std::vector<std::pair<QString, int>> _counts;
    std::optional<int> _fromPct;
    std::optional<int> _toPct;
    bool _dirty = false;
    bool _disposed = false;
    bool _timerPending = false;
    quint64 _timerGeneration = 0;
    std::optional<std::int64_t> _lastDragAt;
    std::optional<std::int64_t> _stoppedAt;
    std::optional<std::int64_t> _panelOpenedAt;
    bool _panelTouched = false;
    std::vector<std::int64_t> _fsFlipTimes;
    QHash<QString, std::int64_t> _lastTapAt;
    QHash<QString, std::vector<std::int64_t>> _tapTimes;
    QHash<QString, Json> _settingValues;
    QHash<QString, SettingChange> _settingChanges;
    int _actions = 0;
};

}  // namespace orvelle
