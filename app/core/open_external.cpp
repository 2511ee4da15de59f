#include "app/core/open_external.h"

#include "app/core/base/async.h"

#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <qcoroprocess.h>

#include <memory>

namespace orvelle {

namespace {

const QString kRejected = QStringLiteral("rejected");
const QString kException = QStringLiteral("exception");

QCoro::Task<> openIgnoringOutcome(QString url) {
    auto opening = tryOpenExternal(std::move(url));
    co_await std::move(opening);
}

}  // namespace

bool openableScheme(const QString& scheme) {
    const QString s = scheme.toLower();
    return s == QLatin1String("http") || s == QLatin1String("https") || s == QLatin1String("mailto");
}

void openExternal(const QString& url) {
    // Ends by itself: starting the opener and the wait for it are bounded by
    // the default patience, and nothing of a caller is touched afterwards.
    spawn(openIgnoringOutcome(url), "open external");
}

QCoro::Task<std::optional<QString>> tryOpenExternal(QString url, std::chrono::milliseconds patience) {
    const QUrl parsed(url.trimmed(), QUrl::TolerantMode);
    if (url.trimmed().isEmpty() || !parsed.isValid() || parsed.scheme().isEmpty())
        co_return kException;
    if (!openableScheme(parsed.scheme()))
        co_return kRejected;
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty())
        co_return kException;

    // The opener may outlive this wait (it hands over to the browser); it then
    // deletes itself once it ends.
    auto process = std::make_unique<QProcess>();
    process->setProgram(opener);
    process->setArguments({parsed.toString(QUrl::FullyEncoded)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedChannels);

    auto starting = qCoro(process.get()).start();
    const bool started = co_await std::move(starting);
    if (!started)
        co_return kException;
    auto finishing = qCoro(process.get()).waitForFinished(patience);
    co_await std::move(finishing);
    if (process->state() != QProcess::NotRunning) {
        QProcess* running = process.release();
        QObject::connect(running, &QProcess::finished, running, &QObject::deleteLater);
        co_return std::nullopt;  // still running: it has the address
    }
    if (process->exitStatus() != QProcess::NormalExit)
        co_return kException;
    if (process->exitCode() != 0)
        co_return kRejected;
    co_return std::nullopt;
}

}  // namespace orvelle
