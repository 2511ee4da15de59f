#pragma once
// Network failures of the translation service made readable and countable.
//
// `NetworkErrorClient` is the innermost layer of the translation client's
// HTTP stack. It owns the platform client and makes sure that every
// socket-level failure of a request leaves it as an HttpClientException that
// names the request's address, which the service client reports as
// "network_error". The platform client already raises HttpClientException
// for its own socket, connection and TLS failures; other I/O failures
// (std::system_error and its kin, e.g. from a client over files or sockets of
// our own) are wrapped here. Our HttpClient hands back the whole body with the
// answer, so the body is read inside `send`: a failure while reading it comes
// out of `send` and is wrapped the same way.
//
// `netRetryReason` sorts a retried service error into a coarse reason that a
// window keeps for its abandon report. The telemetry's event rules drop those
// facts again where they do not fit the report's window phase.

#include "app/core/base/http_client.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <exception>
#include <memory>

namespace orvelle {

class OvApiException;

class NetworkErrorClient : public HttpClient {
public:
    explicit NetworkErrorClient(std::unique_ptr<HttpClient> inner);

    // The inner client's answer. An HttpClientException passes unchanged; an
    // I/O failure becomes an HttpClientException with `_message` of it and
    // the request's address; anything else passes unchanged.
    QCoro::Task<HttpResponse> send(HttpRequest request) override;
    // Closes the inner client, dropping requests in flight; a second close does nothing.
    void close() override;

    // "<type name>: <text>" of an error.
    static QString _message(const std::exception& error);

private:
    std::unique_ptr<HttpClient> _inner;
};

// "http_5xx" (408 or above 499), "rate_limited" (429), "request_timeout",
// "network_error" (status 0 with that code) or "other".
QString netRetryReason(const OvApiException& error);
QString netRetryReason(int status, const QString& code);

}  // namespace orvelle
