#pragma once
// Where a window's media came from, as the service is told with every window
// job: local playback, or a web page on some site. Page addresses are reduced
// to a canonical form before they leave the machine: only http(s) pages on a
// real registrable domain, without user information, default ports, fragments
// other than in-page routes, or query parameters that look like credentials or
// personal data. An address that does not pass is not sent at all.

#include <QList>
#include <QString>

#include <cstddef>
#include <optional>
#include <utility>

namespace orvelle {

// The canonical web page and its cleaned title.
struct WebSourcePage {
    QString pageUrl;
    std::optional<QString> title;

    friend bool operator==(const WebSourcePage&, const WebSourcePage&) = default;
};

// The optional parts of a web or site source.
struct WindowSourcePageArgs {
    std::optional<QString> key = std::nullopt;
    std::optional<QString> pageUrl = std::nullopt;
    std::optional<QString> site = std::nullopt;
    std::optional<QString> title = std::nullopt;
};

struct WindowSource {
    using PageArgs = WindowSourcePageArgs;

    std::optional<WebSourcePage> page;
    // "lp" for local playback, "web" for a web page, or a site's word.
    QString sourceHost = QStringLiteral("lp");
    std::optional<QString> site;       // registrable domain; only for "web"
    std::optional<QString> sourceKey;  // a site's own id of the media; not for "web"

    // Local playback: host "lp" and nothing else.
    static WindowSource local() { return {}; }

    // A web or site source. `host` must be 1 to 16 lower-case letters and not
    // "lp" (otherwise ArgumentError naming "host"). The site is kept only for
    // the host "web", a key (trimmed, 1 to 128 of [A-Za-z0-9_.:-] starting
    // with a letter or digit) only for other hosts; the page only when its
    // address has a canonical form.
    static WindowSource forPage(const QString& host, const PageArgs& args = {});

    // "sourceHost", then "sourceSite" and "sourceKey" when present, in order.
    QList<std::pair<QString, QString>> toParams() const;
    // The host, then ":" and the site when there is one.
    QString toString() const;

    friend bool operator==(const WindowSource&, const WindowSource&) = default;
};

std::size_t qHash(const WindowSource& source, std::size_t seed = 0) noexcept;

// The page record of `pageUrl` with the cleaned title; none when the address
// has no canonical form.
std::optional<WebSourcePage> webSourcePageOf(const std::optional<QString>& pageUrl,
                                             const std::optional<QString>& title);
// The canonical page URL, or none.
std::optional<QString> webPageUrlOf(const std::optional<QString>& url);
// The title on one line with white space collapsed, at most 100 code points;
// none when absent, empty, too long (over 4096 UTF-16 units) or malformed.
std::optional<QString> webPageTitleOf(const std::optional<QString>& title);
// The registrable domain of a host name ("www.bbc.co.uk" -> "bbc.co.uk"), or
// none for addresses, private names and malformed hosts.
std::optional<QString> webSiteDomainOf(const QString& host);

}  // namespace orvelle
