/*
 * Keeps two compiled-in host tables and a process-wide working copy of each, and checks or
 * shortens host names. A working copy starts as the built-in list on first use and is later
 * overwritten by that list with delivered edits worked in. Readers get a list by value, so one
 * taken earlier keeps its contents when new edits arrive. Edits are matched by exact text and need
 * the lower-case form of the tables; isListHost tests that form, and calling it is left to the
 * caller.
 */
#include "app/web/ad_block.h"

#include <QSet>

#include <array>

namespace orvelle {

namespace {

// Counts the dots as well as the labels.
constexpr std::size_t kHostMaxChars = 253;
constexpr std::size_t kLabelMaxChars = 63;

// Compared with the last two labels as one text, so an entry here must be lower case and hold
// exactly one dot.
constexpr std::array<const char*, 8> kTwoLevelSuffixes = {"co.uk",  "com.au", "co.jp",  "com.cn",
                                                          "com.br", "co.kr",  "com.tw", "com.hk"};

// Advertising, ad-exchange, audience-measurement and pop-up networks, with
// networks that serve adult sites and a few live-cam sites.
const char* const kAdHosts[] = {
    "doubleclick.net",
    "googlesyndication.com",
    "googleadservices.com",
    "imasdk.googleapis.com",
    "2mdn.net",
    "adnxs.com",
    "adsrvr.org",
    "criteo.com",
    "criteo.net",
    "taboola.com",
    "outbrain.com",
    "pubmatic.com",
    "rubiconproject.com",
    "openx.net",
    "casalemedia.com",
    "indexww.com",
    "amazon-adsystem.com",
    "advertising.com",
    "adform.net",
    "smartadserver.com",
    "serving-sys.com",
    "spotxchange.com",
    "springserve.com",
    "fwmrm.net",
    "innovid.com",
    "tremorhub.com",
    "teads.tv",
    "sharethrough.com",
    "triplelift.com",
    "3lift.com",
    "33across.com",
    "sovrn.com",
    "lijit.com",
    "bidswitch.net",
    "contextweb.com",
    "yieldmo.com",
    "gumgum.com",
    "kargo.com",
    "sonobi.com",
    "media.net",
    "yieldlab.net",
    "adroll.com",
    "mgid.com",
    "revcontent.com",
    "zedo.com",
    "undertone.com",
    "adzerk.net",
    "buysellads.com",
    "carbonads.net",
    "infolinks.com",
    "vidoomy.com",
    "bidvertiser.com",
    "scorecardresearch.com",
    "quantserve.com",
    "quantcount.com",
    "imrworldwide.com",
    "chartbeat.net",
    "moatads.com",
    "adsafeprotected.com",
    "doubleverify.com",
    "demdex.net",
    "everesttech.net",
    "krxd.net",
    "bluekai.com",
    "popads.net",
    "popcash.net",
    "propellerads.com",
    "onclickads.net",
    "adsterra.com",
    "hilltopads.net",
    "clickadu.com",
    "adcash.com",
    "popmyads.com",
    "a-ads.com",
    "exoclick.com",
    "exosrv.com",
    "realsrv.com",
    "juicyads.com",
    "trafficjunky.com",
    "trafficjunky.net",
    "trafficstars.com",
    "tsyndicate.com",
    "plugrush.com",
    "adxpansion.com",
    "ero-advertising.com",
    "chaturbate.com",
    "stripchat.com",
    "bongacams.com",
    "livejasmin.com",
};

// Adult-video sites.
const char* const kStrictSites[] = {
    "pornhub.com",    "xvideos.com",   "xnxx.com",     "xhamster.com", "redtube.com", "youporn.com",
    "tube8.com",      "spankbang.com", "eporner.com",  "tnaflix.com",  "empflix.com", "youjizz.com",
    "beeg.com",       "porntrex.com",  "hqporner.com", "txxx.com",     "upornia.com", "hclips.com",
    "motherless.com", "drtuber.com",   "sunporno.com", "4tube.com",    "porn.com",    "pornone.com",
    "thumbzilla.com", "nuvid.com",     "ixxx.com",
};

// Taking the table by reference lets the compiler deduce N, so a host added to a table needs no
// count changed here.
template <std::size_t N>
QStringList listOf(const char* const (&hosts)[N]) {
    QStringList list;
    list.reserve(qsizetype(N));
    for (const char* host : hosts)
        list.append(QString::fromLatin1(host));
    return list;
}

// Hands out a mutable reference so that applyDeliveredAdLists can assign over the list. The first
// call fills it from the built-in list, which makes it usable before any delivery.
QStringList& currentAdHosts() {
    static QStringList list = builtInAdHosts();
    return list;
}

QStringList& currentStrictSites() {
    static QStringList list = builtInStrictSites();
    return list;
}

bool isLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

const QStringList& builtInAdHosts() {
    static const QStringList list = listOf(kAdHosts);
    return list;
}

const QStringList& builtInStrictSites() {
    static const QStringList list = listOf(kStrictSites);
    return list;
}

QStringList adHostList() {
    return currentAdHosts();
}

QStringList strictSiteList() {
    return currentStrictSites();
}

QStringList editedHostList(const QStringList& base, const QStringList& additions,
                           const QStringList& removals) {
    // A removal beats an addition of the same host. With base {a, b}, additions {c, b, c, d} and
    // removals {a, d}, the result is {b, c}.
    const QSet<QString> removed(removals.cbegin(), removals.cend());
    QSet<QString> taken(base.cbegin(), base.cend());
    QStringList result;
    result.reserve(base.size() + additions.size());
    for (const QString& host : base) {
        if (!removed.contains(host))
            result.append(host);
    }
    for (const QString& host : additions) {
        if (removed.contains(host) || taken.contains(host))
            continue;
        // Recording the host here is what drops its second appearance among the additions.
        taken.insert(host);
        result.append(host);
    }
    return result;
}

void applyDeliveredAdLists(const QStringList& adHostAdditions, const QStringList& adHostRemovals,
                           const QStringList& strictSiteAdditions, const QStringList& strictSiteRemovals) {
    currentAdHosts() = editedHostList(builtInAdHosts(), adHostAdditions, adHostRemovals);
    currentStrictSites() = editedHostList(builtInStrictSites(), strictSiteAdditions, strictSiteRemovals);
}

// Each pass of the loop reads one label and then needs either the end of the text or a dot.
bool isListHost(std::string_view host) {
    if (host.size() > kHostMaxChars)
        return false;
    std::size_t labels = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        while (i < host.size() && isLabelChar(host[i]))
            ++i;
        const std::size_t length = i - start;
        // The zero test must come first: it keeps host[start] and host[i - 1] from being read for
        // an empty label. It also refuses an empty host, a leading dot and two dots in a row.
        if (length == 0 || length > kLabelMaxChars || host[start] == '-' || host[i - 1] == '-')
            return false;
        ++labels;
        if (i == host.size())
            return labels >= 2;
        if (host[i] != '.')
            return false;
        // Stepping over the dot demands another label, so "a.com." fails on the next pass with
        // length 0.
        ++i;
    }
}

QString registrableDomain(const QString& host) {
    const QString lower = host.toLower();
    const QStringList labels = lower.split(QLatin1Char('.'));
    const qsizetype n = labels.size();
    // Returning early here keeps the index n - 3 below from going negative. "co.uk" alone
    // therefore comes back as it is.
    if (n <= 2)
        return lower;
    // "shop.example.co.uk" has n = 4 and lastTwo "co.uk", which is in the table, so labels[1] is
    // put in front and gives "example.co.uk". "News.Example.com" matches no entry and gives
    // "example.com".
    const QString lastTwo = labels[n - 2] + QLatin1Char('.') + labels[n - 1];
    for (const char* suffix : kTwoLevelSuffixes) {
        if (lastTwo == QLatin1String(suffix))
            return labels[n - 3] + QLatin1Char('.') + lastTwo;
    }
    return lastTwo;
}

}  // namespace orvelle
