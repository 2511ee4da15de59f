/*
 * Starts tasks that nobody awaits and sends what they throw to the log and to a replaceable sink.
 * `spawn` runs the task inside `guarded`, which swallows cancellation and gives every other
 * exception to `reportUncaught`.
 */
#include "app/core/base/async.h"

#include "app/core/base/task_scope.h"

#include <QDebug>

#include <exception>
#include <string>

namespace orvelle {

namespace {
// Not owned, and null until set; errors then reach the log only.
UncaughtErrorSink* g_sink = nullptr;

// `context` is kept as a bare pointer until the task ends, so it must outlive the task.
QCoro::Task<> guarded(QCoro::Task<> task, const char* context) {
    try {
        co_await std::move(task);
    } catch (const TaskCancelled&) {
        // Its owner stopped it: not a failure.
    } catch (...) {
        reportUncaught(QString::fromLatin1(context), std::current_exception());
    }
}
}  // namespace

UncaughtErrorSink* uncaughtErrorSink() {
    return g_sink;
}
void setUncaughtErrorSink(UncaughtErrorSink* sink) {
    g_sink = sink;
}

QString describeError(const std::exception_ptr& error) {
    // Rethrowing a null exception pointer is undefined, so it is answered here.
    if (!error)
        return QStringLiteral("unknown error");
    try {
        // Rethrown because the type of the held exception can only be told by catching it.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (const TaskCancelled&) {
        return QStringLiteral("cancelled");
    } catch (const QString& text) {
        return text;
    } catch (const std::string& text) {
        return QString::fromStdString(text);
    } catch (const char* text) {
        return QString::fromUtf8(text);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

void reportUncaught(const QString& context, const QString& error) {
    qWarning().noquote() << context << "failed:" << error;
    if (g_sink)
        g_sink->uncaught(error);
}

void reportUncaught(const QString& context, const std::exception_ptr& error) {
    qWarning().noquote() << context << "failed:" << describeError(error);
    // The sink receives the exception itself, not the text made for the log, so it can still
    // examine the type.
    if (g_sink)
        g_sink->uncaught(error);
}

void spawn(QCoro::Task<> task, const char* context) {
    // The wrapper is itself started and left to run; its frame ends with it.
    [[maybe_unused]] auto started = guarded(std::move(task), context);
}

}  // namespace orvelle
