/*
 * Wraps another HTTP client so that its system errors leave as HttpClientException, and sorts
 * failed calls into short retry reasons. A request goes through send to the inner client until
 * close drops that client. The retry functions are free-standing and share no state with the
 * class.
 */
#include "app/translation/network_error_client.h"

#include "ov_protocol/request_errors.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <QRegularExpression>
#include <system_error>
#include <typeinfo>

namespace orvelle {

namespace {

// The demangled name of an error's dynamic type, without ABI tags.
QString typeNameOf(const std::exception& error) {
    const char* raw = typeid(error).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    // A failed demangling falls back to the raw name. The buffer was allocated with malloc, so
    // std::free releases it, after QString has copied the text; a null pointer is fine there.
    QString name = QString::fromUtf8(status == 0 && demangled ? demangled : raw);
    std::free(demangled);
    static const QRegularExpression abiTag(QStringLiteral("\\[abi:[^\\]]*\\]"));
    name.remove(abiTag);
    return name;
}

}  // namespace

NetworkErrorClient::NetworkErrorClient(std::unique_ptr<HttpClient> inner) : _inner(std::move(inner)) {}

QCoro::Task<HttpResponse> NetworkErrorClient::send(HttpRequest request) {
    // Taken before the request is moved away, because the wrapped error still needs the address.
    const QUrl url = request.url;
    if (!_inner) throw HttpClientException(QStringLiteral("HttpClientException: client closed"), url);
    try {
        HttpResponse response = co_await _inner->send(std::move(request));
        co_return response;
    } catch (const HttpClientException&) {
        throw;
    } catch (const std::system_error& error) {
        // Socket and file I/O failures of inner clients that are not ours.
        throw HttpClientException(_message(error), url);
    }
}

void NetworkErrorClient::close() {
    if (!_inner) return;
    _inner->close();
    // The null pointer is the closed state that send checks for.
    _inner.reset();
}

QString NetworkErrorClient::_message(const std::exception& error) {
    return typeNameOf(error) + QStringLiteral(": ") + QString::fromUtf8(error.what());
}

QString netRetryReason(int status, const QString& code) {
    // A nonzero status decides alone and the code is ignored: 404 with "network_error" still gives
    // "other".
    if (status != 0) {
        if (status == 408 || status > 499) return QStringLiteral("http_5xx");
        if (status == 429) return QStringLiteral("rate_limited");
        return QStringLiteral("other");
    }
    if (code == QLatin1String("request_timeout")) return QStringLiteral("request_timeout");
    if (code == QLatin1String("network_error")) return QStringLiteral("network_error");
    return QStringLiteral("other");
}

QString netRetryReason(const OvApiException& error) { return netRetryReason(error.status(), error.code()); }

}  // namespace orvelle
