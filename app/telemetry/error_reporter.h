#pragma once
// Reports of errors that the program did not expect. One report is the event
// "client_error" with the error's type name, a fingerprint of its text, the
// platform code when it has one and the first stack frame in our own code;
// nothing of the error's message or of the user's data leaves the machine.
// At most 20 reports per process; the same error again within 30 s is not
// reported again; every failure of sending is swallowed.

#include "app/core/base/clock.h"
#include "app/core/base/http_client.h"
#include "app/core/base/task_scope.h"

#include <nlohmann/json.hpp>
#include <qcorotask.h>

#include <QObject>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace orvelle {

// What a report may say of an error: its type's name, its text form (only
// ever hashed) and, for an error of a platform call, its code.
struct ErrorInfo {
    QString typeName;
    QString text;
    std::optional<QString> platformCode;

    // The caught error itself.
    static ErrorInfo of(const std::exception_ptr& error);
    // An error known only by its description. A description that begins with
    // an UpperCamelCase word and a blank names its type by that word (the form
    // in which the diagnostics recorder describes its own errors); any other
    // is an "Error".
    static ErrorInfo described(const QString& text);
};

// The type's name without its namespaces, reduced to ASCII letters, at most
// 32 of them; "Error" when none is left.
QString errorName(const ErrorInfo& error);
QString errorName(const std::exception_ptr& error);
// 32-bit FNV-1a over the text's UTF-16 code units, in lower-case hex.
QString fnv1a(const QString& text);
// {"errorName", "errorFp"}
nlohmann::ordered_json errorFacts(const ErrorInfo& error);
nlohmann::ordered_json errorFacts(const std::exception_ptr& error);
// "file.cpp:line[:column]" of the first source location in `stack` that lies
// in our own code, else of the first location at all; none without one. A
// location is written "(<module>/<dirs>/<file>.<ext>:<line>[:<column>])".
std::optional<QString> errorFrame(const QString& stack);
// The current call chain, one frame a line, for the error hooks.
QString currentStackText();

struct ErrorReporterConfig {
    QString origin;
    // Empty for none.
    QString deviceId;
    QString form;
    HttpHeaders headers;
    QString os;
    std::function<std::optional<QString>()> token;
    QString version;
    // The system clock when none.
    Clock* clock = nullptr;
    // The process's HTTP client when none.
    std::unique_ptr<HttpClient> http;
};

class ErrorReporter : public QObject {
    Q_OBJECT
public:
    static constexpr int kProcessCap = 20;
    static constexpr std::int64_t kRepeatWindowMs = 30'000;
    static constexpr std::chrono::milliseconds kSendTimeout{5'000};

    // Records a failure scene for an error of the whole program (stage
    // "framework_error" or "async_error").
    using GlobalFailure = std::function<void(const ErrorInfo& error, const QString& stack, const QString& stage)>;

    explicit ErrorReporter(ErrorReporterConfig config, QObject* parent = nullptr);
    ~ErrorReporter() override;

    // Sends one report; completes when the send has ended or was skipped and
    // never fails. `kind` is "error", or "rejection" for uncaught asynchronous
    // errors.
    QCoro::Task<> report(ErrorInfo error, QString kind = QStringLiteral("error"), QString stack = {});
    // The same without waiting.
    void reportLater(ErrorInfo error, QString kind = QStringLiteral("error"), QString stack = {});

    // The payload of the next report, counted as made; none when a limit holds.
    std::optional<nlohmann::ordered_json> _payload(const ErrorInfo& error, const QString& kind, const QString& stack);

    void setGlobalFailure(GlobalFailure hook) { _globalFailure = std::move(hook); }
    // The reports being sent in the background.
    TaskScope& tasks() { return _tasks; }
    const GlobalFailure& globalFailure() const { return _globalFailure; }
    int reportsMade() const { return _reports; }

private:
    ErrorReporterConfig _config;
    Clock* _clock;
    std::unique_ptr<HttpClient> _http;
    GlobalFailure _globalFailure;
    int _reports = 0;
    std::optional<QString> _lastFingerprint;
    std::optional<std::int64_t> _lastAtMs;
    // Last, so its work is cancelled before anything it uses goes.
    TaskScope _tasks{QStringLiteral("error reporter")};
};

// The toolkit's report of an error it caught while building or drawing.
struct FrameworkErrorReport {
    ErrorInfo error;
    QString stack;
};

// The entry's error hooks. Without a reporter (before the boot set one) they
// do nothing.
void reportAsyncError(ErrorReporter* reporter, const ErrorInfo& error, const QString& stack);
void reportFrameworkError(ErrorReporter* reporter, const FrameworkErrorReport& report);

// The reporter of uncaught errors; none until the boot has set one. Setting it
// also makes it the sink of the errors that `spawn` catches.
ErrorReporter* processErrorReporter();
void setProcessErrorReporter(ErrorReporter* reporter);

}  // namespace orvelle
