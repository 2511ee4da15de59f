#pragma once
// The innermost layer of the translation client's HTTP stack. The platform
// client already reports every socket, connection and TLS failure as an
// HttpClientException naming the request's address, so this layer only owns
// the inner client and closes it with the stack.

#include "app/core/net/http_client.h"

namespace orvelle {

class NetworkErrorClient : public HttpClient {
public:
    explicit NetworkErrorClient(std::unique_ptr<HttpClient> inner);

    QCoro::Task<HttpResponse> send(HttpRequest request) override;
    // Closes the inner client, dropping requests in flight; a second close does nothing.
    void close() override;

private:
    std::unique_ptr<HttpClient> _inner;
};

}  // namespace orvelle
