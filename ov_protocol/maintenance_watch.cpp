#include "ov_protocol/maintenance_watch.h"

#include "app/core/base/async.h"
#include "app/core/base/bounded_json.h"

#include <QDebug>
#include <QStringDecoder>

#include <exception>

namespace orvelle {

void MaintenanceNotice::offer(const MaintenanceInfo& notice) {
    if (_value && _value->eta == notice.eta)
        return;
    _value = notice;
    emit changed();
}

MaintenanceNotice& maintenanceNotice() {
    static MaintenanceNotice* notice = new MaintenanceNotice();  // lives as long as the process
    return *notice;
}

MaintenanceWatchClient::MaintenanceWatchClient(std::unique_ptr<HttpClient> inner)
    : _inner(std::move(inner)), _notice(maintenanceNotice()) {}

std::optional<MaintenanceInfo> MaintenanceWatchClient::noticeOf(const HttpResponse& response,
                                                                bool bodyMayBeCut) {
    if (response.status != 503)
        return std::nullopt;
    const QByteArray contentType = response.header("content-type").split(';').first().trimmed().toLower();
    if (contentType != "application/json")
        return std::nullopt;
    if (bodyMayBeCut || response.body.size() > kMaxExaminedBytes)
        return std::nullopt;
    // Only a body that decodes as UTF-8 is read as JSON.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8(response.body);
    if (utf8.hasError())
        return std::nullopt;
    const auto value = parseOutsideJson<nlohmann::ordered_json>(response.body);
    if (value.is_discarded())
        return std::nullopt;
    return MaintenanceInfo::parse(response.status, value);
}

QCoro::Task<HttpResponse> MaintenanceWatchClient::send(HttpRequest request) {
    // A reader that stopped at its own limit without failing holds only the
    // first bytes of the body; they are never read as a whole reply.
    const qint64 readerLimit = request.failOverLimit ? 0 : request.maxBodyBytes;
    QCoro::Task<HttpResponse> sending = _inner->send(std::move(request));
    HttpResponse response = co_await std::move(sending);
    const bool mayBeCut = readerLimit > 0 && response.body.size() >= readerLimit;
    try {
        if (const std::optional<MaintenanceInfo> notice = noticeOf(response, mayBeCut))
            _notice.offer(*notice);
    } catch (...) {
        // Whatever the notice's listeners do, the caller gets its answer.
        qWarning().noquote() << "maintenance notice: a listener failed:"
                             << describeError(std::current_exception());
    }
    co_return response;
}

void MaintenanceWatchClient::close() {
    _inner->close();
}

}  // namespace orvelle
