/*
 * Runs tasks that nobody awaits and keeps their errors from being lost. `spawn` wraps the task in
 * `guarded`, which catches whatever it throws and passes it to `reportUncaught`, and that writes
 * the log line before calling the reporter.
 */
#include "app/core/async.h"

#include "app/telemetry/error_reporter.h"

#include <QDebug>

#include <exception>

namespace orvelle {

namespace {
// Not owned, so it has to be reset before the reporter is destroyed.
ErrorReporter* g_reporter = nullptr;

// Only the pointer `context` is kept until the task ends, so the text must live that long, as a
// string literal does.
QCoro::Task<> guarded(QCoro::Task<> task, const char* context) {
    try {
        co_await std::move(task);
    } catch (...) {
        reportUncaught(QString::fromLatin1(context), std::current_exception());
    }
}
}  // namespace

ErrorReporter* processErrorReporter() { return g_reporter; }
void setProcessErrorReporter(ErrorReporter* reporter) { g_reporter = reporter; }

void reportUncaught(const QString& context, const QString& error) {
    qWarning().noquote() << context << "failed:" << error;
    reportAsyncError(g_reporter, ErrorInfo::described(error), currentStackText());
}

void reportUncaught(const QString& context, const std::exception_ptr& error) {
    const ErrorInfo info = ErrorInfo::of(error);
    qWarning().noquote() << context << "failed:" << info.text;
    reportAsyncError(g_reporter, info, currentStackText());
}

void spawn(QCoro::Task<> task, const char* context) {
    // The wrapper is itself started and left to run; its frame ends with it.
    [[maybe_unused]] auto started = guarded(std::move(task), context);
}

}  // namespace orvelle
