#pragma once
// Fire-and-forget tasks. An unawaited task that throws would lose its error,
// so every one is started through `spawn`, which logs the failure and hands it
// to the process's sink for uncaught errors once the boot has set one.

#include <qcorotask.h>

#include <QString>

#include <exception>

namespace orvelle {

// Where uncaught asynchronous errors go beyond the debug output. Telemetry
// implements it; the base layer only knows this interface.
class UncaughtErrorSink {
public:
    virtual ~UncaughtErrorSink() = default;
    virtual void uncaught(const QString& description) = 0;
    virtual void uncaught(const std::exception_ptr& error) = 0;
};

// The sink of uncaught errors; none until the boot has set one.
UncaughtErrorSink* uncaughtErrorSink();
void setUncaughtErrorSink(UncaughtErrorSink* sink);

// Reports an uncaught asynchronous error: to the sink when set, and always to
// the debug output (the platform's own handling).
void reportUncaught(const QString& context, const QString& error);
void reportUncaught(const QString& context, const std::exception_ptr& error);

// The text of a caught error for the debug output.
QString describeError(const std::exception_ptr& error);

// Starts `task` without awaiting it.
void spawn(QCoro::Task<> task, const char* context);

}  // namespace orvelle
