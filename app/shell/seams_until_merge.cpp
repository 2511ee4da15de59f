/*
 * Opens a URL through `xdg-open` and reports none when it was taken, "exception" when the opener
 * could not be started or the URL is invalid, and "rejected" when it soon exits with a failure.
 * `openExternal` does the same in the background and drops the result.
 */
#include "app/shell/seams_until_merge.h"

#include "app/core/base/async.h"

#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <qcoroprocess.h>
#include <qcorotimer.h>

#include <memory>

namespace orvelle {

QCoro::Task<std::optional<QString>> tryOpenExternal(QString url) {
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty() || !QUrl(url).isValid())
        co_return QStringLiteral("exception");
    // Kept until the opener exits, which may be long after we stop waiting.
    auto* process = new QProcess;
    // Shared, because the handler may run long after this coroutine has returned.
    auto exit = std::make_shared<std::optional<bool>>();  // set when it exits: true for a clean 0
    QObject::connect(process, &QProcess::finished, process, [process, exit](int code, QProcess::ExitStatus status) {
        *exit = status == QProcess::NormalExit && code == 0;
        process->deleteLater();
    });
    process->setProgram(opener);
    process->setArguments({url});
    process->start();
    auto started = qCoro(process).waitForStarted();
    if (!co_await std::move(started)) {
        // `finished` is not emitted for a process that never started, so its handler would not
        // delete this one.
        process->deleteLater();
        co_return QStringLiteral("exception");
    }
    // Polls 50 times at 100 ms, about 5 s at most.
    for (int waited = 0; !exit->has_value() && waited < 50; ++waited)
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    if (!exit->has_value() || **exit)
        co_return std::nullopt;  // opened, or still running: the opener took it
    co_return QStringLiteral("rejected");
}

void openExternal(const QString& url) {
    // The URL is a parameter, not a capture: the coroutine keeps its parameters, while the lambda
    // is gone after this statement.
    spawn([](QString url) -> QCoro::Task<> {
        auto opening = tryOpenExternal(url);
        co_await std::move(opening);
    }(url), "open external");
}

QCoro::Task<> checkForUpdate(QQuickItem*, ScreenServices&) { co_return; }

QCoro::Task<std::optional<QString>> pickLanguage(QQuickItem*, QString, QString) { co_return std::nullopt; }

}  // namespace orvelle
