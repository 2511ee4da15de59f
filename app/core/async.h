#pragma once
// Fire-and-forget tasks. An unawaited task that throws would lose its error,
// so every one is started through `spawn`, which logs the failure and hands it
// to the process-wide error reporter once the boot has set one.

#include <qcorotask.h>

#include <QString>

#include <exception>

namespace orvelle {

class ErrorReporter;

// The reporter of uncaught errors; none until the boot has created one.
ErrorReporter* processErrorReporter();
void setProcessErrorReporter(ErrorReporter* reporter);

// Reports an uncaught asynchronous error: to the reporter when set, and always
// to the debug output (the platform's own handling).
void reportUncaught(const QString& context, const QString& error);
void reportUncaught(const QString& context, const std::exception_ptr& error);

// Starts `task` without awaiting it.
void spawn(QCoro::Task<> task, const char* context);

}  // namespace orvelle
