#pragma once
// The Open dialog flow shared by the shell (the menu's Open item) and the
// library page: one file of any type is chosen; a file that is plainly no
// video or audio gets a snack bar, any other is opened with "picker".
//
// The dialog itself is a seam, `FilePicker`, so the decision logic runs
// without a real dialog. The shell's own picker hands a `FilePickRequest` to
// its view, which shows a file dialog and answers the request.

#include "app/core/dialog_request.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

#include <functional>
#include <optional>

namespace orvelle {

// Shows the Open dialog; completes with the chosen location, or none when
// nothing was chosen. Throws when the dialog cannot be shown or read.
using FilePicker = std::function<QCoro::Task<std::optional<QUrl>>()>;

// One showing of the Open dialog, answered by the view that shows it.
class FilePickRequest : public DialogRequest {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the shell for its view")
    // The dialog's file name filters ("*.srt *.vtt"); empty: any file.
    Q_PROPERTY(QStringList nameFilters READ nameFilters CONSTANT)

public:
    explicit FilePickRequest(QObject* parent = nullptr) : DialogRequest(parent) {}
    QStringList nameFilters() const { return _nameFilters; }
    void setNameFilters(QStringList filters) { _nameFilters = std::move(filters); }

private:
    QStringList _nameFilters;
};

// Runs the flow once. `picker` shows the dialog; `view` is the page or shell
// that started it (gone: the choice is dropped); `snack` shows a message (the
// snack-bar host, none without one); `open` opens the chosen path.
QCoro::Task<> runOpenDialog(FilePicker picker, QPointer<QObject> view,
                            std::function<void(const QString& text)> snack,
                            std::function<void(const QString& path)> open);

}  // namespace orvelle
