#include "app/core/dialog_request.h"

#include <qcorosignal.h>

#include <stdexcept>
#include <utility>

namespace orvelle {

void DialogRequest::choose(const QUrl& location) {
    // The Qt Quick file dialog hands back a typed name as a bare absolute
    // path without the "file" scheme.
    if (location.scheme().isEmpty() && location.path().startsWith(QLatin1Char('/'))) {
        _finish(QUrl::fromLocalFile(location.path()));
        return;
    }
    _finish(location);
}

void DialogRequest::cancel() { _finish(std::nullopt); }

void DialogRequest::_finish(std::optional<QUrl> chosen) {
    if (_answered)
        return;
    _answered = true;
    _chosen = std::move(chosen);
    emit finished();
}

QCoro::Task<std::optional<QUrl>> dialogAnswer(std::unique_ptr<DialogRequest> request, QString noView) {
    if (!request->taken())
        throw std::runtime_error(noView.toStdString());
    if (!request->answered()) {
        DialogRequest* raw = request.get();
        auto finished = qCoro(raw, &DialogRequest::finished);
        co_await finished;
    }
    const std::optional<QUrl> chosen = request->chosen();
    co_return chosen;
}

}  // namespace orvelle
