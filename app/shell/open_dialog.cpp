/*
 * Runs one pick from dialog to opened path. The answer passes three filters in turn: a local file
 * must have been chosen while the view still exists, its path must not be empty, and it must not
 * be a known non-media file. Cancellation is thrown on to the caller; any other exception is
 * logged and becomes the failure message.
 */
#include "app/shell/open_dialog.h"

#include "app/core/base/task_scope.h"
#include "app/core/i18n/ui_text.h"
#include "app/extraction/local_media.h"

#include <QDebug>

#include <exception>

namespace orvelle {

QCoro::Task<> runOpenDialog(FilePicker picker, QPointer<QObject> view,
                            std::function<void(const QString& text)> snack,
                            std::function<void(const QString& path)> open) {
    bool failed = false;
    try {
        const std::optional<QUrl> chosen = co_await picker();
        // A choice that is not a file location counts as none.
        if (!chosen || !chosen->isLocalFile() || !view)
            co_return;
        const QString path = chosen->toLocalFile();
        if (path.isEmpty())
            co_return;
        if (isKnownNonMediaFile(path)) {
            if (snack)
                snack(UiText::pickNotMediaFile());
            co_return;
        }
        // Still inside the try, so an exception from `open` also ends in the pick-failed message.
        open(path);
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("open dialog failed: %1").arg(QString::fromUtf8(e.what()));
        failed = true;
    } catch (...) {
        qDebug().noquote() << QStringLiteral("open dialog failed");
        failed = true;
    }
    if (failed && view && snack)
        snack(UiText::pickFileFailed());
}

}  // namespace orvelle
