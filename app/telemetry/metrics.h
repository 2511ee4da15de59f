#pragma once
// The process-wide diagnostics recorder. A "mark" is a named moment with a
// flat property map; each becomes one "OVMETRIC {json}" line on the debug
// output and, behind the local time, in the diagnostics log file. Metrics also
// times the current open of a video, the stages of each translation window and
// how many windows were ready when the playhead reached them.

#include "app/core/base/clock.h"

#include <nlohmann/json.hpp>
#include <qcorotask.h>

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvelle {

// The stage timings of one translation window. The session holds it while the
// window runs; Metrics keeps it too, to report it when the window is done.
class WindowSpan : public std::enable_shared_from_this<WindowSpan> {
public:
    explicit WindowSpan(Clock& clock);

    // Runs `action` (a callable returning a QCoro::Task) and adds its duration
    // to `stage`, whether it completes or throws; repeated runs of one stage add
    // up. Returns the action's result or rethrows its error unchanged.
    template <typename Action>
    auto time(QString stage, Action action) -> decltype(action());

    // Milliseconds since the span was created.
    std::int64_t totalMs() const;
    // Stage name -> accumulated milliseconds, in the order stages first ran.
    const std::vector<std::pair<QString, std::int64_t>>& stages() const { return _stages; }
    std::optional<std::int64_t> stageMs(const QString& stage) const;

    // The byte size of the window's encoded upload; the session's to set and read.
    std::optional<std::int64_t> uploadBytes;

private:
    void add(const QString& stage, std::int64_t ms);

    Clock* _clock;
    std::int64_t _startedMs;
    std::vector<std::pair<QString, std::int64_t>> _stages;
};

// An error value handed to the error hook when a mark carries a value that
// cannot be logged as it is.
struct UnloggableMetricValue {
    QString mark;
    QString key;
    QString type;
    // "UnloggableMetricValue open.when NaN"
    QString toString() const;
};

class Metrics : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    using Forward = std::function<void(const QString& name, const Json& props)>;
    using ErrorHook = std::function<void(const QString& error, const QString& stack)>;

    // The log file passes this size -> only its newer half is kept.
    static constexpr std::int64_t kLogLimitBytes = 1'048'576;

    explicit Metrics(QObject* parent = nullptr);
    explicit Metrics(Clock& clock, QObject* parent = nullptr);
    ~Metrics() override;

    // Records one mark. Never fails towards the caller for a bad value, a
    // failing hook or a failing log file.
    void mark(const QString& name, const Json& props = Json::object());

    // Milliseconds on the open stopwatch (0 before the first open).
    std::int64_t elapsedMs() const;
    // A video was opened: restarts the per-open state and marks "open".
    void opened(const QString& label);
    // A cue was drawn at `position` (seconds) of window `window`.
    void cueShown(std::int64_t window, double position);
    std::shared_ptr<WindowSpan> windowStarted(std::int64_t window);
    void windowFinished(std::int64_t window, const QString& phase, std::int64_t cues);
    void windowReached(std::int64_t window, bool ready);
    // {"firstCueMs", "seekRecoveryMs", "seekWindowReadyMs", "windowsReached", "windowsReadyOnArrival"}
    Json summary() const;
    // Ends the current open, if one ran since the last summary: marks
    // "summary" with `summary()` and the gateway's figures under "gateway",
    // and prints "OVSUMMARY " with the summary alone to the debug output.
    // `opened` calls it first, so every open but the last is summed up; the
    // owner calls it once more at quit.
    void summarize();
    // The gateway's figures for the summary; null without a source.
    void setGatewayStats(std::function<Json()> stats) { _gatewayStats = std::move(stats); }
    std::shared_ptr<WindowSpan> span(std::int64_t window) const;

    // The file that lines are appended to; empty for none.
    void setLogFile(const QString& path);
    QString logFile() const { return _logFile; }
    void setForward(Forward forward) { _forward = std::move(forward); }
    void setErrorHook(ErrorHook hook) { _errorHook = std::move(hook); }
    // Source of the log's time stamps, microseconds since the epoch (wall clock).
    void setWallClock(std::function<std::int64_t()> microsSinceEpoch) { _wallMicros = std::move(microsSinceEpoch); }

    // Local time "2026-12-15T05:16:09.123", with three more digits when the
    // microseconds are not zero.
    static QString fileTimestamp(std::int64_t microsSinceEpoch);
    // Keeps the newer half of a log by characters: from index (characters / 2)
    // on, which may begin inside a line but never splits a character. None
    // when the log is not UTF-8 text. Public for tests.
    static std::optional<QByteArray> newerHalf(const QByteArray& log);

signals:
    // After every mark.
    void marked(const QString& name);

private:
    QByteArray buildLine(const QString& name, const Json& props);
    void reportUnloggable(const QString& name, const std::string& key, const Json& value);
    void reportError(const QString& error, const QString& stack);
    void appendLine(const QByteArray& text);
    void dropLogFile(const QString& why);
    // The current call chain without the frames of this class.
    static QString callerStack();

    Clock* _clock;
    std::function<std::int64_t()> _wallMicros;
    std::optional<std::int64_t> _openStartedMs;
    std::map<std::int64_t, std::shared_ptr<WindowSpan>> _spans;
    std::optional<std::int64_t> _firstCueMs;
    std::vector<std::int64_t> _seekRecoveryMs;
    std::vector<std::int64_t> _seekWindowReadyMs;
    std::int64_t _windowsReached = 0;
    std::int64_t _windowsReadyOnArrival = 0;
    QString _logFile;
    Forward _forward;
    ErrorHook _errorHook;
    QSet<QString> _reportedUnloggable;
    std::function<Json()> _gatewayStats;
    bool _summaryDue = false;
};

template <typename Action>
auto WindowSpan::time(QString stage, Action action) -> decltype(action()) {
    using Value = typename decltype(action())::value_type;
    // Accounts for the stage however the action ends.
    struct Account {
        std::shared_ptr<WindowSpan> span;
        QString stage;
        std::int64_t started;
        ~Account() { span->add(stage, span->_clock->monotonicMs() - started); }
    };
    Account account{shared_from_this(), std::move(stage), _clock->monotonicMs()};
    auto running = action();
    if constexpr (std::is_void_v<Value>) {
        co_await std::move(running);
    } else {
        Value value = co_await std::move(running);
        co_return value;
    }
}

}  // namespace orvelle
