/*
 * Turns critical and fatal Qt messages into framework error reports. Each message passes through
 * the previous handler first; the report is then made directly on the application object's thread
 * or queued there from another one.
 */
#include "app/root/qt_messages.h"

#include "app/telemetry/error_reporter.h"

#include <QCoreApplication>
#include <QMessageLogContext>
#include <QMetaObject>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <memory>

namespace orvelle {

namespace {

// Null until installation, and afterwards too if no handler is returned, so it is checked before
// each call.
QtMessageHandler g_previousHandler = nullptr;
bool g_installed = false;

FrameworkErrorReport reportOf(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    FrameworkErrorReport report;
    report.error.typeName = QString::fromLatin1(type == QtFatalMsg ? "QtFatalMsg" : "QtCriticalMsg");
    report.error.text = message;
    if (context.file && context.line > 0)
        report.stack = QStringLiteral("(%1:%2)").arg(QString::fromUtf8(context.file)).arg(context.line);
    return report;
}

// On the UI thread only.
void deliver(const FrameworkErrorReport& report) {
    // Looked up at delivery, not when the message is logged; without a reporter the report is
    // dropped.
    if (ErrorReporter* reporter = processErrorReporter())
        reportFrameworkError(reporter, report);
}

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    relayQtMessage(type, context, message);
}

}  // namespace

void installQtMessageRelay() {
    if (g_installed)
        return;
    // A second installation would get `handle` back as the previous handler, and each message
    // would then recurse without end.
    g_installed = true;
    g_previousHandler = qInstallMessageHandler(&handle);
}

void relayQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (g_previousHandler)
        g_previousHandler(type, context, message);
    if (type != QtCriticalMsg && type != QtFatalMsg)
        return;
    // Without an application object there is no thread to deliver on, so the message ends with the
    // previous handler.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    const FrameworkErrorReport report = reportOf(type, context, message);
    if (QThread::currentThread() == app->thread()) {
        deliver(report);
        return;
    }
    if (type == QtCriticalMsg) {
        QMetaObject::invokeMethod(
            app, [report] { deliver(report); }, Qt::QueuedConnection);
        return;
    }
    // Shared with the queued call, which may still run and release it after this wait has timed
    // out.
    const auto taken = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(
        app,
        [report, taken] {
            deliver(report);
            taken->release();
        },
        Qt::QueuedConnection);
    taken->tryAcquire(1, int(kFatalHandOverWait.count()));
}

}  // namespace orvelle
