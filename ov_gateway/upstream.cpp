/*
 * Builds the failures of upstream requests and reads the addresses and Content-Range headers they
 * deal with. Both header readers rest on `parseByteCount`, and `contentRangeFirst` runs
 * `contentRangeTotal` before it slices, so a malformed header fails the same way in both. That
 * failure is an `UpstreamFormatError`, which is not an `UpstreamException`, so a handler for the
 * latter does not catch it.
 */
#include "ov_gateway/upstream.h"

#include <limits>

#include <stdexcept>

namespace orvelle {

UpstreamException::UpstreamException(const QString& message, std::optional<int> status)
    : std::runtime_error(message.toStdString()), _message(message), _status(status) {}

QString UpstreamException::text() const {
    QString out = QStringLiteral("UpstreamException(") + _message;
    if (_status)
        out += QStringLiteral(", ") + QString::number(*_status);
    return out + QLatin1Char(')');
}

UpstreamErrorPage::UpstreamErrorPage() : UpstreamException(QStringLiteral("upstream answered a web page")) {}

bool isWebUrl(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

void requireWebUrl(const QUrl& url) {
    if (!isWebUrl(url))
        throw UpstreamException(QStringLiteral("upstream address is not http or https"));
}

std::optional<qint64> parseByteCount(QByteArray text) {
    if (text.isEmpty())
        return std::nullopt;
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. At 922337203685477580 a
        // further 7 gives exactly the maximum, while an 8 lowers the bound to 922337203685477579
        // and is refused.
        if (value > (max - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<qint64> contentRangeTotal(const QByteArray& value) {
    const QByteArray v = value.trimmed();
    const auto bad = [&] {
        return UpstreamFormatError(QStringLiteral("unreadable Content-Range"));
    };
    if (!v.toLower().startsWith("bytes "))
        throw bad();
    const QByteArray rest = v.mid(6).trimmed();
    const qsizetype slash = rest.indexOf('/');
    if (slash < 0)
        throw bad();
    const QByteArray range = rest.left(slash).trimmed();
    const QByteArray total = rest.mid(slash + 1).trimmed();
    if (range != "*") {
        const qsizetype dash = range.indexOf('-');
        if (dash < 0)
            throw bad();
        const auto first = parseByteCount(range.left(dash));
        const auto last = parseByteCount(range.mid(dash + 1));
        // Equal ends are valid, because both are inclusive: "5-5" is one byte.
        if (!first || !last || *last < *first)
            throw bad();
    }
    if (total == "*")
        return std::nullopt;
    const auto size = parseByteCount(total);
    if (!size)
        throw bad();
    return size;
}

// The type of a stored exception can only be found by throwing it again. `std::logic_error`
// derives from `std::exception`, so its handler must stay first. `error` must not be null.
bool isProgramFault(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::logic_error&) {
        return true;
    } catch (const std::exception&) {
        return false;
    } catch (...) {
        return true;
    }
}

}  // namespace orvelle

namespace orvelle {

UpstreamBodyTooLarge::UpstreamBodyTooLarge(qint64 limit)
    : UpstreamException(QStringLiteral("upstream body over %1 bytes").arg(limit), 502), _limit(limit) {}

std::optional<qint64> contentRangeFirst(const QByteArray& value) {
    // Validates the whole value first.
    contentRangeTotal(value);
    // The check above guarantees the unit prefix and the slash, so neither the cut at 6 nor
    // `indexOf` can miss. "bytes 200-299/1000" leaves "200-299", and the result is 200.
    const QByteArray range = value.trimmed().mid(6).trimmed();
    const QByteArray first = range.left(range.indexOf('/')).trimmed();
    if (first == "*")
        return std::nullopt;
    return parseByteCount(first.left(first.indexOf('-')));
}

}  // namespace orvelle
