#include "app/telemetry/error_reporter.h"

#include <QDebug>

namespace orvelle {

void ErrorReporter::report(const QString& error, const QString& stack) {
    qDebug().noquote() << "client_error:" << error << (stack.isEmpty() ? QString() : QStringLiteral("\n") + stack);
}

}  // namespace orvelle
