/*
 * Turns unexpected errors into small "client_error" events and posts them to the configured
 * origin. An exception or a description first becomes an ErrorInfo; `_payload` applies the limits
 * and builds the JSON from its name, hash, code and stack frame, and `report` sends it with a
 * timeout and swallows what goes wrong. The two hook functions queue such a report and then call
 * the reporter's failure-scene callback. A process-wide pointer, set by `setProcessErrorReporter`,
 * leads errors caught by `spawn` into the same path; while it is null those errors are dropped.
 */
#include "app/telemetry/error_reporter.h"

#include "app/core/base/async.h"
#include "app/core/base/stack_text.h"
#include "app/core/base/telemetry_codes.h"
#include "app/core/base/timed_send.h"
#include "app/core/base/with_timeout.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <cxxabi.h>

#include <cstdlib>
#include <string>
#include <typeinfo>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// A name that cannot be demangled is returned as it stands, and a null name gives an empty string,
// which `errorName` later turns into "Error".
QString demangled(const char* name) {
    if (!name)
        return {};
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    QString out = QString::fromLatin1(status == 0 && text ? text : name);
    // The demangler allocates its result with malloc, so it is freed here, after `out` has copied
    // it. Freeing null is allowed, so a failed demangling needs no branch.
    std::free(text);
    return out;
}

// "orvelle::OvApiException" -> "OvApiException"; template arguments go too.
QString unqualified(QString name) {
    // The template arguments must go before the search for "::", because they may hold namespaces
    // too: "a::Box<b::C>" becomes "a::Box" and then "Box", where the last "::" of the full text
    // would give "C>".
    const qsizetype angle = name.indexOf(QLatin1Char('<'));
    if (angle >= 0)
        name.truncate(angle);
    const qsizetype colons = name.lastIndexOf(QLatin1String("::"));
    return colons >= 0 ? name.mid(colons + 2) : name;
}

const QStringList& ownModules() {
    static const QStringList modules{"app", "ov_protocol", "ov_gateway", "ov_opus", "Orvelle"};
    return modules;
}

}  // namespace

// A null pointer gives "Error" with empty text. Otherwise the exception is thrown again, since an
// exception_ptr shows its type only to a catch clause; typeid on the caught reference then names
// the derived class, not std::exception.
ErrorInfo ErrorInfo::of(const std::exception_ptr& error) {
    ErrorInfo info;
    if (!error) {
        info.typeName = QStringLiteral("Error");
        return info;
    }
    info.platformCode = platformErrorCode(error);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        info.typeName = unqualified(demangled(typeid(e).name()));
        info.text = QString::fromUtf8(e.what());
    } catch (const QString& text) {
        info.typeName = QStringLiteral("QString");
        info.text = text;
    } catch (const std::string& text) {
        info.typeName = QStringLiteral("string");
        info.text = QString::fromStdString(text);
    } catch (const char* text) {
        info.typeName = QStringLiteral("string");
        info.text = QString::fromUtf8(text);
    } catch (...) {
        // The runtime knows the current exception's type only inside a handler. The value itself
        // cannot be read here, so the type name doubles as the text: two such errors of one type
        // share a fingerprint.
        const std::type_info* type = abi::__cxa_current_exception_type();
        info.typeName = unqualified(demangled(type ? type->name() : nullptr));
        info.text = info.typeName;
    }
    return info;
}

ErrorInfo ErrorInfo::described(const QString& text) {
    // "OvApiException 503" gives the type "OvApiException"; "Timeout: x" has a colon where the
    // blank must be and becomes "Error". In both cases the whole text is kept for the fingerprint.
    static const QRegularExpression leadingType(QStringLiteral("^([A-Z][A-Za-z0-9]*) "));
    const auto match = leadingType.match(text);
    return {match.hasMatch() ? match.captured(1) : QStringLiteral("Error"), text, std::nullopt};
}

// Digits and underscores are dropped, not replaced: "Utf8Error" becomes "UtfError".
QString errorName(const ErrorInfo& error) {
    QString letters;
    for (const QChar c : error.typeName) {
        const char16_t u = c.unicode();
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z'))
            letters.append(c);
    }
    if (letters.isEmpty())
        return QStringLiteral("Error");
    return letters.left(32);
}

QString errorName(const std::exception_ptr& error) { return errorName(ErrorInfo::of(error)); }

// The 32-bit product wraps on purpose. The hex is not padded, so it may have fewer than eight
// digits; empty text gives the start value, 811c9dc5.
QString fnv1a(const QString& text) {
    quint32 hash = 2166136261u;
    for (const QChar c : text) {
        hash ^= c.unicode();
        hash *= 16777619u;
    }
    return QString::number(hash, 16);
}

Json errorFacts(const ErrorInfo& error) {
    return Json{{"errorName", errorName(error).toStdString()}, {"errorFp", fnv1a(error.text).toStdString()}};
}

Json errorFacts(const std::exception_ptr& error) { return errorFacts(ErrorInfo::of(error)); }

// The stack is read from the top: an own frame ends the search, while the first foreign one is
// only remembered. "(libx/a.cpp:10)" followed by "(app/telemetry/b.cpp:20:3)" gives "b.cpp:20:3";
// directories are left out.
std::optional<QString> errorFrame(const QString& stack) {
    static const QRegularExpression location(QStringLiteral(
        R"(\((?:[A-Za-z][A-Za-z0-9+.-]*:/+)?([A-Za-z0-9_]+)/(?:[^()\s:]*/)?([A-Za-z0-9_$-]{1,64}\.(?:cpp|h|qml)):(\d{1,5})(?::(\d{1,5}))?\))"));
    std::optional<QString> first;
    auto it = location.globalMatch(stack);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        QString frame = m.captured(2) + QLatin1Char(':') + m.captured(3);
        if (m.hasCaptured(4) && !m.captured(4).isEmpty())
            frame += QLatin1Char(':') + m.captured(4);
        if (ownModules().contains(m.captured(1)))
            return frame;
        if (!first)
            first = frame;
    }
    return first;
}

QString currentStackText() { return currentStackFrames(1).join(QLatin1Char('\n')); }

// `_config` is declared first, so it is ready when `_clock` and `_http` take their values from it.
// A clock passed in is borrowed and must outlive the reporter; the client is moved out and owned
// here.
ErrorReporter::ErrorReporter(ErrorReporterConfig config, QObject* parent)
    : QObject(parent)
    , _config(std::move(config))
    , _clock(_config.clock ? _config.clock : &Clock::system())
    , _http(_config.http ? std::move(_config.http) : createHttpClient()) {
    // The session token goes only in its own header, and only when present.
    removeHeader(_config.headers, "authorization");
}

ErrorReporter::~ErrorReporter() { _http->close(); }

// A suppressed repeat does not move `_lastAtMs`, so the same error every 10 s is reported at 0, 30
// and 60 s. Just the latest fingerprint is remembered: A, B, A in quick succession makes three
// reports.
std::optional<Json> ErrorReporter::_payload(const ErrorInfo& error, const QString& kind, const QString& stack) {
    const QString fingerprint = fnv1a(error.text);
    const std::int64_t now = _clock->nowMs();
    if (_reports >= kProcessCap)
        return std::nullopt;
    if (_lastFingerprint == fingerprint && _lastAtMs && now - *_lastAtMs < kRepeatWindowMs)
        return std::nullopt;
    // The limits are charged before sending, so a report that later fails to go out still uses up
    // one of the 20 and still holds back its repeats.
    _lastFingerprint = fingerprint;
    _lastAtMs = now;
    ++_reports;

    Json props = Json::object();
    props["kind"] = (kind.isEmpty() ? QStringLiteral("error") : kind).toStdString();
    props["name"] = errorName(error).toStdString();
    props["fp"] = fingerprint.toStdString();
    if (error.platformCode)
        props["code"] = error.platformCode->toStdString();
    if (const auto frame = errorFrame(stack))
        props["frame"] = frame->toStdString();

    Json payload = Json::object();
    if (!_config.deviceId.isEmpty())
        payload["device"] = _config.deviceId.toStdString();
    payload["env"] = Json{{"os", _config.os.toStdString()},
                          {"form", _config.form.toStdString()},
                          {"clientKind", "app"},
                          {"clientVer", _config.version.toStdString()}};
    Json event = Json::object();
    event["n"] = "client_error";
    event["t"] = now;
    event["p"] = std::move(props);
    payload["events"] = Json::array({std::move(event)});
    return payload;
}

// The arguments are taken by value because the coroutine may outlive the caller's strings. The try
// block also covers the token callback.
QCoro::Task<> ErrorReporter::report(ErrorInfo error, QString kind, QString stack) {
    try {
        const std::optional<Json> payload = _payload(error, kind, stack);
        if (!payload)
            co_return;
        std::optional<QString> token = _config.token ? _config.token() : std::nullopt;

        HttpRequest request;
        request.method = "POST";
        // Without redirects, the token and the body are not passed on to another address that the
        // server names.
        request.followRedirects = false;
        QUrl url(_config.origin);
        // This replaces a path given in the origin. An origin without a scheme is relative and
        // ends the report below.
        url.setPath(QStringLiteral("/v1/events"));
        if (!url.isValid() || url.isRelative())
            co_return;
        request.url = url;
        request.headers = _config.headers;
        request.headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/json")));
        if (token && !token->isEmpty())
            request.headers.append(qMakePair(QByteArray("authorization"), "Bearer " + token->toUtf8()));
        request.body = QByteArray::fromStdString(payload->dump());
        // The answer is not read.
        request.maxBodyBytes = 1;
        const QString operation = QStringLiteral("error report");
        QCoro::Task<HttpResponse> sending =
            sendWithin(*_http, std::move(request), kSendTimeout, *_clock, operation);
        co_await std::move(sending);
    } catch (...) {
        // A report that cannot be sent is dropped.
    }
}

void ErrorReporter::reportLater(ErrorInfo error, QString kind, QString stack) {
    _tasks.start(report(std::move(error), std::move(kind), std::move(stack)), "error report");
}

void reportAsyncError(ErrorReporter* reporter, const ErrorInfo& error, const QString& stack) {
    if (!reporter)
        return;
    reporter->reportLater(error, QStringLiteral("rejection"), stack);
    if (const auto& scene = reporter->globalFailure()) {
        // The scene is called even when the limits drop the report, and its exceptions stop here
        // so that an error hook does not raise a new error.
        try {
            scene(error, stack, QStringLiteral("async_error"));
        } catch (...) {
        }
    }
}

void reportFrameworkError(ErrorReporter* reporter, const FrameworkErrorReport& report) {
    if (!reporter)
        return;
    reporter->reportLater(report.error, QStringLiteral("error"), report.stack);
    if (const auto& scene = reporter->globalFailure()) {
        try {
            scene(report.error, report.stack, QStringLiteral("framework_error"));
        } catch (...) {
        }
    }
}

namespace {
// Not owned. It must be set to null before the reporter it points to is destroyed.
ErrorReporter* g_reporter = nullptr;

// Hands the errors that `spawn` catches to the process's reporter.
class ReporterSink final : public UncaughtErrorSink {
public:
    // The stack is taken at this call, so it shows where the error was delivered, not where it
    // arose.
    void uncaught(const QString& description) override {
        reportAsyncError(g_reporter, ErrorInfo::described(description), currentStackText());
    }
    void uncaught(const std::exception_ptr& error) override {
        reportAsyncError(g_reporter, ErrorInfo::of(error), currentStackText());
    }
};
}  // namespace

ErrorReporter* processErrorReporter() { return g_reporter; }

void setProcessErrorReporter(ErrorReporter* reporter) {
    // The sink is static because its address stays registered after this function returns. The
    // pointer is set before the sink is registered, so the first error delivered already finds its
    // reporter.
    static ReporterSink sink;
    g_reporter = reporter;
    setUncaughtErrorSink(reporter ? &sink : nullptr);
}

}  // namespace orvelle
