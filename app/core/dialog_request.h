#pragma once
// One showing of a file dialog that a view shows on behalf of C++: the view
// takes the request, opens its dialog and answers with the chosen location or
// a cancel. The Open dialog and the subtitle export's save dialog both go
// through it, so their flows run in tests without a dialog.

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

#include <memory>
#include <optional>

namespace orvelle {

class DialogRequest : public QObject {
    Q_OBJECT
    QML_ANONYMOUS

public:
    explicit DialogRequest(QObject* parent = nullptr) : QObject(parent) {}

    bool taken() const { return _taken; }
    bool answered() const { return _answered; }
    std::optional<QUrl> chosen() const { return _chosen; }

    // The view shows a dialog for this request.
    Q_INVOKABLE void take() { _taken = true; }
    // The user chose `location`.
    Q_INVOKABLE void choose(const QUrl& location);
    // The dialog closed without a choice (or went away).
    Q_INVOKABLE void cancel();

signals:
    void finished();

private:
    void _finish(std::optional<QUrl> chosen);

    bool _taken = false;
    bool _answered = false;
    std::optional<QUrl> _chosen;
};

// The answer to a request that was just handed to the views: the chosen
// location, or none when the dialog was closed. Throws std::runtime_error
// with `noView` when no view took the request.
QCoro::Task<std::optional<QUrl>> dialogAnswer(std::unique_ptr<DialogRequest> request, QString noView);

}  // namespace orvelle
