#pragma once
// The window source of a remote page: which site it is on, the video's key
// on that site, and the page's address and title, as every window job tells
// the service. Local playback keeps the fixed source WindowSource::local().

#include "ov_protocol/window_source.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace orvelle {

struct PageWindowSourceOptions {
    // The address is the media's own, not a page's: no key, page or title.
    bool mediaAddress = false;
    std::optional<QString> title = std::nullopt;
    // The X site's key of the video; the page itself does not carry one.
    std::optional<QString> xKey = std::nullopt;
};

// The window source of `address` (read leniently; none or an address
// without a host gives a bare "web" source).
WindowSource windowSourceForPage(const std::optional<QString>& address,
                                 const PageWindowSourceOptions& options = {});

// The pieces, shared with the tests.

// The registrable domain of a host; none for addresses (IPv6 or digits and
// dots) and single labels.
std::optional<QString> _domainOrNull(const QString& host);
// The 11-character video id of a watch or shorts address.
std::optional<QString> _youtubeVideoId(const QString& address);
// "bilibili:<BV id>:<part>" of a video or list address.
std::optional<QString> _bilibiliKey(const QString& address);
// The decoded value of the first query piece named `name` ("" when the piece
// has no "="); none when there is none. The query is taken from the text as
// it stands, so one malformed escape spoils only its own piece.
std::optional<QString> _firstQuery(const QString& address, const QString& name);
// Integer text as page scripts write numbers: decimal with an optional
// fraction of zeros or exponent, or 0x/0o/0b digits; none unless the value
// is a whole number below 10^15 in size.
std::optional<std::int64_t> _jsInteger(const QString& text);

}  // namespace orvelle
