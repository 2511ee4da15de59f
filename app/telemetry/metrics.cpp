/*
 * Turns named events into single "OVMETRIC" lines of JSON and sends each to a forward hook, the Qt
 * log, an optional log file and the marked signal. opened starts a new measuring period: it first
 * writes the summary of the previous one, then resets the figures that the cue and window methods
 * fill. A WindowSpan collects stage times for one window between windowStarted and windowFinished.
 * Trouble with a hook or a property goes to the error hook, and trouble with the file ends file
 * logging, so that neither stops the event being logged.
 */
#include "app/telemetry/metrics.h"

#include "app/core/base/stack_text.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include <cmath>
#include <chrono>
#include <cstdlib>

namespace orvelle {

// ---------------------------------------------------------------------------
// WindowSpan

WindowSpan::WindowSpan(Clock& clock) : _clock(&clock), _startedMs(clock.monotonicMs()) {}

// The span has no end of its own, so each call measures up to the present moment and a later call
// gives a larger total.
std::int64_t WindowSpan::totalMs() const { return _clock->monotonicMs() - _startedMs; }

std::optional<std::int64_t> WindowSpan::stageMs(const QString& stage) const {
    for (const auto& [name, ms] : _stages)
        if (name == stage)
            return ms;
    return std::nullopt;
}

// Repeated stages add up: 100 ms and then 50 ms for the same name give one entry of 150. Stages
// stay in the order they were first added, which is also their order in the "window_done" line.
void WindowSpan::add(const QString& stage, std::int64_t ms) {
    for (auto& [name, total] : _stages) {
        if (name == stage) {
            total += ms;
            return;
        }
    }
    _stages.emplace_back(stage, ms);
}

// The three texts are filled in by one arg call, so a "%2" inside the event name is not taken for
// a place marker, as it would be with chained calls.
QString UnloggableMetricValue::toString() const {
    return QStringLiteral("UnloggableMetricValue %1.%2 %3").arg(mark, key, type);
}

// ---------------------------------------------------------------------------
// Metrics

namespace {

using Json = nlohmann::ordered_json;

// Arrays and objects are checked to any depth, so one NaN or infinity deep inside makes the whole
// value unloggable. Empty containers pass, while binary values fall to the default.
bool loggable(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::string:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return true;
    case Json::value_t::number_float:
        return std::isfinite(v.get<double>());
    case Json::value_t::array:
        for (const auto& e : v)
            if (!loggable(e))
                return false;
        return true;
    case Json::value_t::object:
        for (const auto& e : v)
            if (!loggable(e))
                return false;
        return true;
    default:
        return false;
    }
}

// Only the outer value is described: an array that fails because of a NaN inside it is reported as
// "array".
QString typeDescription(const Json& v) {
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isnan(d))
            return QStringLiteral("NaN");
        if (std::isinf(d))
            return QStringLiteral("Infinity");
    }
    return QString::fromLatin1(v.type_name());
}

std::int64_t systemWallMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Metrics::Metrics(QObject* parent) : Metrics(Clock::system(), parent) {}

// The clock is kept by pointer and handed on to every WindowSpan, so it must outlive both.
// Durations come from its monotonic time; the wall time is used only for the stamps in the log
// file.
Metrics::Metrics(Clock& clock, QObject* parent) : QObject(parent), _clock(&clock), _wallMicros(systemWallMicros) {}

Metrics::~Metrics() = default;

// An empty path turns file logging off. dropLogFile clears the path after a failure, and setting
// it again resumes writing.
void Metrics::setLogFile(const QString& path) { _logFile = path; }

// Counts from the latest opened call and is 0 until there has been one.
std::int64_t Metrics::elapsedMs() const {
    return _openStartedMs ? _clock->monotonicMs() - *_openStartedMs : 0;
}

// The forward hook runs first and gets the raw properties, not the finished line. Its exceptions
// are caught here so that the line is still logged and the signal still sent.
void Metrics::mark(const QString& name, const Json& props) {
    if (_forward) {
        try {
            _forward(name, props);
        } catch (const std::exception& e) {
            reportError(QString::fromUtf8(e.what()), callerStack());
        } catch (...) {
            reportError(QStringLiteral("unknown error in the metric forward hook"), callerStack());
        }
    }

    const QByteArray text = buildLine(name, props);
    qInfo().noquote() << QString::fromUtf8(text);
    appendLine(text);
    emit marked(name);
}

// An event "first_cue" with "ms" 120, marked 120 ms after opening, becomes OVMETRIC
// {"t":120,"event":"first_cue","ms":120}. Properties that are not an object are left out without a
// report.
QByteArray Metrics::buildLine(const QString& name, const Json& props) {
    try {
        Json line = Json::object();
        line["t"] = elapsedMs();
        line["event"] = name.toStdString();
        if (props.is_object()) {
            for (auto it = props.begin(); it != props.end(); ++it) {
                // The report does not stop the property from being written; the value still goes
                // into the line.
                if (!loggable(it.value()))
                    reportUnloggable(name, it.key(), it.value());
                // A property named "t" or "event" takes that place in the line.
                line[it.key()] = it.value();
            }
        }
        // Non-finite numbers are written as null; text that is not valid UTF-8
        // makes the dump throw and the line falls back below.
        return "OVMETRIC " + QByteArray::fromStdString(line.dump(-1, ' ', false, Json::error_handler_t::strict));
    } catch (const std::exception& e) {
        reportError(QString::fromUtf8(e.what()), callerStack());
    }
    // The fallback takes nothing from the properties, so the text that made the first dump throw
    // cannot make this one throw too.
    Json fallback = Json::object();
    fallback["t"] = elapsedMs();
    fallback["event"] = name.toStdString();
    fallback["unloggable"] = true;
    return "OVMETRIC " + QByteArray::fromStdString(fallback.dump());
}

void Metrics::reportUnloggable(const QString& name, const std::string& key, const Json& value) {
    const QString k = QString::fromStdString(key);
    const QString id = name + QLatin1Char('.') + k;
    if (_reportedUnloggable.contains(id))
        return;
    // The name is stored before the hook runs, so a hook that marks the same bad property again
    // does not loop. opened does not clear this set, so a pair of event and key is reported once,
    // not once per file.
    _reportedUnloggable.insert(id);
    reportError(UnloggableMetricValue{name, k, typeDescription(value)}.toString(), callerStack());
}

void Metrics::reportError(const QString& error, const QString& stack) {
    if (!_errorHook)
        return;
    try {
        _errorHook(error, stack);
    } catch (...) {
        // The hook is the last resort; nothing is left to tell.
    }
}

QString Metrics::callerStack() {
    QStringList lines;
    for (const QString& frame : currentStackFrames(1)) {
        // Drops this class's own frames, in readable and in mangled form, so that the stack begins
        // with the code that called it.
        if (frame.contains(QLatin1String("orvelle::Metrics::")) || frame.contains(QLatin1String("N7orvelle7Metrics")))
            continue;
        lines << frame;
    }
    return lines.join(QLatin1Char('\n'));
}

QString Metrics::fileTimestamp(std::int64_t microsSinceEpoch) {
    // Rounds down for times before the epoch too, which keeps the microseconds within 0 to 999.
    // For -1 this gives ms -1 and micros 999; plain division would give 0 and -1.
    const std::int64_t ms = microsSinceEpoch >= 0 ? microsSinceEpoch / 1000 : (microsSinceEpoch - 999) / 1000;
    const int micros = int(microsSinceEpoch - ms * 1000);
    QString text = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // The microseconds extend the three millisecond digits, padded to three places: 1,234,567 ends
    // in "01.234567". A whole millisecond keeps just three digits.
    if (micros != 0)
        text += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
    return text;
}

std::optional<QByteArray> Metrics::newerHalf(const QByteArray& log) {
    QStringDecoder decode(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decode(log);
    // The decoder does its work when its result becomes a QString, so the error can only be asked
    // for after that line. Being stateless, it also counts a sequence cut off at the end as an
    // error.
    if (decode.hasError())
        return std::nullopt;
    // The middle is counted in UTF-16 units, not bytes, and need not fall at a line start, so the
    // first line kept may be incomplete.
    qsizetype cut = text.size() / 2;
    // A cut between the halves of a surrogate pair would write a broken character.
    if (cut > 0 && cut < text.size() && text.at(cut).isLowSurrogate() && text.at(cut - 1).isHighSurrogate())
        ++cut;
    return text.mid(cut).toUtf8();
}

void Metrics::appendLine(const QByteArray& text) {
    if (_logFile.isEmpty())
        return;
    const QByteArray line = fileTimestamp(_wallMicros()).toUtf8() + ' ' + text + '\n';
    // Opening a FIFO in the log's place would wait for a reader.
    const QFileInfo info(_logFile);
    if (info.exists() && !info.isFile()) {
        dropLogFile(QStringLiteral("not a regular file"));
        return;
    }
    QFile file(_logFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        dropLogFile(file.errorString());
        return;
    }
    if (file.write(line) != line.size()) {
        dropLogFile(file.errorString());
        return;
    }
    const qint64 size = file.size();
    file.close();
    // Closing flushes what the write only buffered, so a full disk may show up first here.
    if (file.error() != QFileDevice::NoError) {
        dropLogFile(file.errorString());
        return;
    }
    if (size <= kLogLimitBytes)
        return;

    // Rewrite aside and rename over the log, so that a process that dies
    // mid-rewrite leaves the old log whole.
    QFile current(_logFile);
    if (!current.open(QIODevice::ReadOnly)) {
        dropLogFile(current.errorString());
        return;
    }
    const QByteArray whole = current.readAll();
    if (current.error() != QFileDevice::NoError) {
        dropLogFile(current.errorString());
        return;
    }
    current.close();
    QSaveFile rewritten(_logFile);
    if (!rewritten.open(QIODevice::WriteOnly)) {
        dropLogFile(rewritten.errorString());
        return;
    }
    const std::optional<QByteArray> kept = newerHalf(whole);
    if (!kept) {
        // The rewrite is cancelled before the log is dropped, so the existing file stays as it
        // was.
        rewritten.cancelWriting();
        dropLogFile(QStringLiteral("not UTF-8 text"));
        return;
    }
    // A short write skips the commit, so an incomplete rewrite never replaces the log.
    if (rewritten.write(*kept) != kept->size() || !rewritten.commit())
        dropLogFile(rewritten.errorString());
}

void Metrics::dropLogFile(const QString& why) {
    // The path has to be logged before the next line clears it.
    qWarning().noquote() << "diagnostics log" << _logFile << "failed:" << why << "- file logging stops";
    _logFile.clear();
}

void Metrics::opened(const QString& label) {
    // Must come before the resets: the summary reads the figures cleared below, and its "t" still
    // counts from the previous opening.
    summarize();
    _summaryDue = true;
    _openStartedMs = _clock->monotonicMs();
    _firstCueMs.reset();
    _seekRecoveryMs.clear();
    _seekWindowReadyMs.clear();
    // Spans held by callers live on, but a window of the previous file that finishes after this is
    // no longer found and reports a null total.
    _spans.clear();
    _windowsReached = 0;
    _windowsReadyOnArrival = 0;
    mark(QStringLiteral("open"), Json{{"file", label.toStdString()}});
}

// Only the first cue after each opening counts; later calls return at once.
void Metrics::cueShown(std::int64_t /*window*/, double /*position*/) {
    if (_firstCueMs)
        return;
    _firstCueMs = elapsedMs();
    mark(QStringLiteral("first_cue"), Json{{"ms", *_firstCueMs}});
}

std::shared_ptr<WindowSpan> Metrics::windowStarted(std::int64_t window) {
    mark(QStringLiteral("window_start"), Json{{"window", window}});
    // Made after the mark, so the time spent logging "window_start" is not part of the window's
    // total. Starting the same window again replaces its span here, while earlier holders keep the
    // old one.
    auto span = std::make_shared<WindowSpan>(*_clock);
    _spans[window] = span;
    return span;
}

std::shared_ptr<WindowSpan> Metrics::span(std::int64_t window) const {
    const auto it = _spans.find(window);
    return it == _spans.end() ? nullptr : it->second;
}

void Metrics::windowFinished(std::int64_t window, const QString& phase, std::int64_t cues) {
    const auto s = span(window);
    Json props = Json::object();
    props["window"] = window;
    props["phase"] = phase.toStdString();
    props["cues"] = cues;
    props["totalMs"] = s ? Json(s->totalMs()) : Json(nullptr);
    if (s)
        for (const auto& [stage, ms] : s->stages())
            props[stage.toStdString()] = ms;
    mark(QStringLiteral("window_done"), props);
}

void Metrics::windowReached(std::int64_t window, bool ready) {
    ++_windowsReached;
    if (ready)
        ++_windowsReadyOnArrival;
    mark(QStringLiteral("window_reached"), Json{{"window", window}, {"ready", ready}});
}

Metrics::Json Metrics::summary() const {
    Json out = Json::object();
    out["firstCueMs"] = _firstCueMs ? Json(*_firstCueMs) : Json(nullptr);
    out["seekRecoveryMs"] = _seekRecoveryMs;
    out["seekWindowReadyMs"] = _seekWindowReadyMs;
    out["windowsReached"] = _windowsReached;
    out["windowsReadyOnArrival"] = _windowsReadyOnArrival;
    return out;
}

void Metrics::summarize() {
    if (!_summaryDue)
        return;
    // Cleared first, so a further call writes nothing until opened sets it again.
    _summaryDue = false;
    const Json figures = summary();
    Json props = figures;
    try {
        // Without a stats hook, or when it throws a standard exception, "gateway" is null and the
        // summary is still written.
        props["gateway"] = _gatewayStats ? _gatewayStats() : Json(nullptr);
    } catch (const std::exception& e) {
        props["gateway"] = nullptr;
        reportError(QString::fromUtf8(e.what()), callerStack());
    }
    mark(QStringLiteral("summary"), props);
    // This second line holds the figures without "gateway" and goes to the Qt log only, not to the
    // file or the forward hook.
    qInfo().noquote() << QStringLiteral("OVSUMMARY ") + QString::fromStdString(figures.dump());
}

}  // namespace orvelle
