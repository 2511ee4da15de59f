#include "app/translation/network_error_client.h"

namespace orvelle {

NetworkErrorClient::NetworkErrorClient(std::unique_ptr<HttpClient> inner) : _inner(std::move(inner)) {}

QCoro::Task<HttpResponse> NetworkErrorClient::send(HttpRequest request) {
    if (!_inner)
        throw HttpClientException(QStringLiteral("HttpClientException: client closed"), request.url);
    co_return co_await _inner->send(std::move(request));
}

void NetworkErrorClient::close() {
    if (!_inner)
        return;
    _inner->close();
    _inner.reset();
}

}  // namespace orvelle
