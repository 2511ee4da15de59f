#include "app/core/async.h"

#include "app/telemetry/error_reporter.h"

#include <QDebug>

#include <exception>

namespace orvelle {

namespace {
ErrorReporter* g_reporter = nullptr;

QCoro::Task<> guarded(QCoro::Task<> task, const char* context) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        reportUncaught(QString::fromLatin1(context), QString::fromUtf8(e.what()));
    } catch (...) {
        reportUncaught(QString::fromLatin1(context), QStringLiteral("unknown error"));
    }
}
}  // namespace

ErrorReporter* processErrorReporter() { return g_reporter; }
void setProcessErrorReporter(ErrorReporter* reporter) { g_reporter = reporter; }

void reportUncaught(const QString& context, const QString& error) {
    qWarning().noquote() << context << "failed:" << error;
    if (g_reporter)
        g_reporter->reportAsyncError(error, context);
}

void spawn(QCoro::Task<> task, const char* context) {
    // The wrapper is itself started and left to run; its frame ends with it.
    [[maybe_unused]] auto started = guarded(std::move(task), context);
}

}  // namespace orvelle
