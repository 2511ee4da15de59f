#pragma once
// Reports of uncaught errors. Until delivery joins, they go to the debug output.

#include <QString>

namespace orvelle {

class ErrorReporter {
public:
    virtual ~ErrorReporter() = default;
    virtual void report(const QString& error, const QString& stack);
    void reportFrameworkError(const QString& error) { report(error, {}); }
    void reportAsyncError(const QString& error, const QString& stack) { report(error, stack); }
};

}  // namespace orvelle
