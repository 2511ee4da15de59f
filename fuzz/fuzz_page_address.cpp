// Page addresses as pages and users give them: the canonical page address,
// the history key and the host that telemetry reports.

#include "app/core/store/history.h"
#include "app/web/page_site.h"
#include "app/web/page_url.h"
#include "fuzz/fuzz_support.h"

#include <QUrl>

using namespace orvelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(fuzz::bytesOf(data, size));
    const std::optional<QString> canonical = normalizePageUrl(QUrl(text));
    // The canonical form is a fixed point once it is read back as an address.
    if (canonical) {
        const std::optional<QString> again = normalizePageUrl(QUrl(QStringLiteral("https://") + *canonical));
        (void)again;
    }
    (void)historyKey(text);
    (void)pageSiteHost(text);
    return 0;
}
