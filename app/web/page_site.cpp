/*
 * Reads single facts from a page's address and scan, and answers with nothing rather than a guess
 * when the input does not fit.
 */
#include "app/web/page_site.h"

#include <QUrl>

#include <cmath>

namespace orvelle {

std::optional<QString> pageSiteHost(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    // A relative text such as "page/1" can parse as valid, so the empty host has to be checked as
    // well.
    const QString host = url.host().toLower();
    if (host.isEmpty())
        return std::nullopt;
    return host;
}

std::optional<std::int64_t> pageCount(const nlohmann::ordered_json& value) {
    // An unsigned value above the int64 maximum is refused, since reading it as signed would wrap.
    if (value.is_number_integer())
        return value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX)
                   ? std::nullopt
                   : std::optional<std::int64_t>(value.get<std::int64_t>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Beyond ±2^63 a double no longer names one integer that fits.
        if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18)
            return std::nullopt;
        return std::int64_t(d);
    }
    return std::nullopt;
}

}  // namespace orvelle
