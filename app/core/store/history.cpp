/*
 * Reads the history and favourites files into in-memory lists. Both load functions go through
 * readEntries, which hands each array element to the entry type's fromJson and skips those that
 * yield nothing. History then passes the result through _dedupe, which compares pages by
 * historyKey; favourites keep their entries exactly as read. The finished list is moved into the
 * store object together with its path.
 */
#include "app/core/store/history.h"

#include "app/core/dev_config.h"
#include "app/core/store/json_file.h"
#include "app/web/page_url.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

namespace orvelle {

using nlohmann::ordered_json;

namespace {

// The widest range of dates the entries may carry (± 100 million days).
constexpr qint64 kMaxDateMs = 8'640'000'000'000'000;

// A missing or null title counts as empty and succeeds. False means a title of another type, and
// both callers then give up the whole entry.
bool readTitle(const ordered_json& object, QString& out) {
    const auto it = object.find("title");
    if (it == object.end() || it->is_null()) {
        out.clear();
        return true;
    }
    if (!it->is_string())
        return false;
    out = QString::fromStdString(it->get<std::string>());
    return true;
}

std::optional<QString> readUrl(const ordered_json& json) {
    if (!json.is_object())
        return std::nullopt;
    const auto it = json.find("url");
    if (it == json.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// Reads the array of a read-only store. Nothing here is ever written back, so
// an unusable file is only reported and left where it is.
template <typename Entry>
QList<Entry> readEntries(const QString& path) {
    QList<Entry> out;
    const StoreFileRead read = readStoreFile(path);
    const QString name = QFileInfo(path).fileName();
    // A missing file gives an empty list without a message, unlike the unusable one below.
    if (read.state == StoreFileRead::State::missing)
        return out;
    if (read.state == StoreFileRead::State::unusable || !read.json.is_array()) {
        qDebug().noquote() << QStringLiteral("load %1 failed: %2")
                                  .arg(name,
                                       read.problem.isEmpty() ? QStringLiteral("not a list") : read.problem);
        return out;
    }
    int skipped = 0;
    for (const ordered_json& element : read.json) {
        // A bad element costs only itself: the rest are still read in file order, and the skipped
        // ones are reported as one count.
        if (auto entry = Entry::fromJson(element))
            out.append(std::move(*entry));
        else
            ++skipped;
    }
    if (skipped > 0)
        qDebug().noquote() << QStringLiteral("load %1: skipped %2 unusable entries").arg(name).arg(skipped);
    return out;
}

}  // namespace

ordered_json HistoryEntry::toJson() const {
    return ordered_json{{"url", url.toStdString()}, {"title", title.toStdString()}, {"at", atMs}};
}

std::optional<HistoryEntry> HistoryEntry::fromJson(const ordered_json& json) {
    const auto url = readUrl(json);
    if (!url)
        return std::nullopt;
    HistoryEntry entry;
    entry.url = *url;
    if (!readTitle(json, entry.title))
        return std::nullopt;
    // Without a time, or with null, the entry stays valid and atMs keeps its 0, the epoch. A time
    // that cannot be read or lies beyond kMaxDateMs on either side rejects the entry; the limits
    // themselves are accepted.
    const auto at = json.find("at");
    if (at != json.end() && !at->is_null()) {
        const auto ms = jsonTruncatedInteger(*at);
        if (!ms || *ms > kMaxDateMs || *ms < -kMaxDateMs)
            return std::nullopt;
        entry.atMs = *ms;
    }
    return entry;
}

ordered_json Favorite::toJson() const {
    return ordered_json{{"url", url.toStdString()}, {"title", title.toStdString()}};
}

std::optional<Favorite> Favorite::fromJson(const ordered_json& json) {
    const auto url = readUrl(json);
    if (!url)
        return std::nullopt;
    Favorite favorite;
    favorite.url = *url;
    if (!readTitle(json, favorite.title))
        return std::nullopt;
    return favorite;
}

std::optional<QString> historyKey(const QString& text) {
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    // Browser-challenge tokens say nothing about the page.
    QByteArrayList kept;
    // The query is split while still encoded, so an encoded ampersand inside a value does not cut
    // it in two. Empty pieces are dropped too: "a=1&&__cf_chl_tk=x&b=2" becomes "a=1&b=2".
    for (const QByteArray& piece : url.query(QUrl::FullyEncoded).toUtf8().split('&')) {
        if (piece.isEmpty())
            continue;
        const qsizetype eq = piece.indexOf('=');
        QByteArray name = eq < 0 ? piece : piece.left(eq);
        // Plus signs turn into spaces before percent-decoding; afterwards, a plus that came from
        // "%2B" would be changed as well. The decoded name serves only the comparison, and kept
        // pieces retain their original spelling.
        name.replace('+', ' ');
        if (!QString::fromUtf8(QByteArray::fromPercentEncoding(name))
                 .toLower()
                 .startsWith(QLatin1String("__cf_chl")))
            kept.append(piece);
    }
    // A null string removes the query together with its question mark, whereas an empty non-null
    // one would leave a bare "?". An address that had only challenge tokens thus ends up like one
    // without a query.
    url.setQuery(kept.isEmpty() ? QString() : QString::fromUtf8(kept.join('&')), QUrl::StrictMode);
    return normalizePageUrl(url);
}

bool isInterstitialTitle(const QString& title) {
    // The pattern is anchored at the start only, so "Just a moment..." matches whatever follows,
    // while the same words later in a title do not.
    static const QRegularExpression re(
        QStringLiteral("^(just a moment|one moment, please|please wait|checking your browser|attention "
                       "required|ddos-guard|请稍候|請稍候)"),
        QRegularExpression::CaseInsensitiveOption);
    return re.match(title.trimmed()).hasMatch();
}

History::History(QString filePath, QList<HistoryEntry> entries, QObject* parent)
    : QObject(parent), _path(std::move(filePath)), _entries(std::move(entries)) {}

QString History::defaultFilePath() {
    return QDir(applicationSupportDir()).filePath(QStringLiteral("history.json"));
}

QCoro::Task<std::unique_ptr<History>> History::load(QString filePath) {
    // The file is read before filePath is moved into the store on the next line, so this order
    // must stay.
    QList<HistoryEntry> entries = _dedupe(readEntries<HistoryEntry>(filePath));
    co_return std::make_unique<History>(std::move(filePath), std::move(entries));
}

QList<HistoryEntry> History::_dedupe(const QList<HistoryEntry>& entries) {
    QList<HistoryEntry> out;
    QSet<QString> seen;
    for (const HistoryEntry& entry : entries) {
        // Skipping comes before the key is recorded. Otherwise a waiting page would claim the key,
        // and a later entry of the same page with its real title would be lost as a duplicate.
        if (isInterstitialTitle(entry.title))
            continue;
        // An address without a key is compared by its raw text, so exact repeats of it are still
        // dropped.
        const QString key = historyKey(entry.url).value_or(entry.url);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        out.append(entry);
    }
    return out;
}

Favorites::Favorites(QString filePath, QList<Favorite> entries, QObject* parent)
    : QObject(parent), _path(std::move(filePath)), _entries(std::move(entries)) {}

QString Favorites::defaultFilePath() {
    return QDir(applicationSupportDir()).filePath(QStringLiteral("favorites.json"));
}

QCoro::Task<std::unique_ptr<Favorites>> Favorites::load(QString filePath) {
    QList<Favorite> entries = readEntries<Favorite>(filePath);
    co_return std::make_unique<Favorites>(std::move(filePath), std::move(entries));
}

}  // namespace orvelle
