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
    QString name = QString::fromUtf8(status == 0 && demangled ? demangled : raw);
    std::free(demangled);
    static const QRegularExpression abiTag(QStringLiteral("\\[abi:[^\\]]*\\]"));
    name.remove(abiTag);
    return name;
}

// A whole JSON number (integral value) within [low, high].
bool wholeWithin(const nlohmann::ordered_json& value, double low, double high) {
    if (!value.is_number()) return false;
    const double x = value.get<double>();
    return std::isfinite(x) && std::trunc(x) == x && x >= low && x <= high;
}

bool textIn(const nlohmann::ordered_json& value, std::initializer_list<const char*> allowed) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    for (const char* a : allowed)
        if (text == a) return true;
    return false;
}

}  // namespace

NetworkErrorClient::NetworkErrorClient(std::unique_ptr<HttpClient> inner) : _inner(std::move(inner)) {}

QCoro::Task<HttpResponse> NetworkErrorClient::send(HttpRequest request) {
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
    _inner.reset();
}

QString NetworkErrorClient::_message(const std::exception& error) {
    return typeNameOf(error) + QStringLiteral(": ") + QString::fromUtf8(error.what());
}

QString netRetryReason(int status, const QString& code) {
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

void cleanNetAbandonFields(nlohmann::ordered_json& report) {
    if (!report.is_object()) return;
    const auto phase = report.find("windowPhase");
    const bool phaseFits = phase != report.end() && textIn(*phase, {"lookup", "submitting"});
    const auto tries = report.find("netTries");
    const bool triesValid = tries != report.end() && wholeWithin(*tries, 1, 100);

    const auto keepIf = [&](const char* key, const auto& test) {
        const auto it = report.find(key);
        if (it == report.end()) return;
        if (!(phaseFits && test(*it))) report.erase(key);
    };
    const auto timing = [&](const nlohmann::ordered_json& value) {
        if (!wholeWithin(value, 0, 9.007199254740992e15)) return false;
        const auto windowMs = report.find("windowMs");
        return windowMs != report.end() && wholeWithin(*windowMs, value.get<double>(), 9.007199254740992e15);
    };

    keepIf("netTries", [](const auto& v) { return wholeWithin(v, 0, 100); });
    keepIf("netLastReason", [&](const auto& v) {
        return triesValid && textIn(v, {"request_timeout", "network_error", "http_5xx", "rate_limited", "other"});
    });
    keepIf("netLastStage", [&](const auto& v) { return triesValid && textIn(v, {"lookup", "submit", "wait"}); });
    keepIf("windowLookupMs", timing);
    keepIf("windowSubmitMs", timing);
}

}  // namespace orvelle
