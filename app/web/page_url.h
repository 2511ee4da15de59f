#pragma once
// The canonical form of a web page's address: two addresses of one page that
// differ only in scheme, a leading "www." or "m.", letter case of the host,
// trailing slashes, parameter order, tracking parameters or the fragment have
// the same canonical text.

#include <QString>
#include <QUrl>

#include <optional>

namespace orvelle {

// Host + path + optional "?" and the sorted, re-encoded query; nothing unless
// the scheme is "http" or "https".
std::optional<QString> normalizePageUrl(const QUrl& url);

}  // namespace orvelle
