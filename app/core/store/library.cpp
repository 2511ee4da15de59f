/*
 * Keeps a list of media entries in memory and mirrors it to one JSON array on disk. Loading
 * decodes each element, skips the damaged ones and merges duplicate keys before the library is
 * built. Changes edit the list and end in _save, which notifies first and then hands the whole
 * list to the writer. If a file with unusable content could not be kept aside, loading blocks
 * saving for the life of that library, so the file survives while the list goes on working in
 * memory.
 */
#include "app/core/store/library.h"

#include "app/core/dev_config.h"
#include "app/core/store/json_file.h"
#include "app/core/store/store_file_writer.h"

#include <QDebug>
#include <QDir>
#include <QHash>

#include <algorithm>

namespace orvelle {

using nlohmann::ordered_json;

namespace {

// The widest span a stored position or length may have (± 100 million days);
// anything beyond it is a damaged entry, and arithmetic on it could overflow.
constexpr qint64 kMaxSpanMs = 8'640'000'000'000'000;

// A missing or null field reads as 0; another type makes the element unusable.
bool readCount(const ordered_json& object, const char* name, qint64& out) {
    // A fraction is cut toward zero, so 1500.7 reads as 1500, while a number beyond 64 bits is
    // refused like a wrong type.
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        out = 0;
        return true;
    }
    const auto v = jsonTruncatedInteger(*it);
    if (!v)
        return false;
    out = *v;
    return true;
}

// A missing or null field reads as nothing; another type than a string makes
// the element unusable.
bool readOptionalText(const ordered_json& object, const char* name, std::optional<QString>& out) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        out.reset();
        return true;
    }
    if (!it->is_string())
        return false;
    out = QString::fromStdString(it->get<std::string>());
    return true;
}

}  // namespace

// These words are the file format: toJson writes them and fromJson compares with "web". Changing
// them would make stored web items load as local.
QString libraryKindName(LibraryKind kind) {
    return kind == LibraryKind::web ? QStringLiteral("web") : QStringLiteral("local");
}

// The clamp covers positions outside the media: -5 of 100 gives 0 and 120 of 100 gives 1. A
// negative duration counts as unknown.
double LibraryItem::progress() const {
    if (durationMs <= 0)
        return 0.0;
    return std::clamp(double(positionMs) / double(durationMs), 0.0, 1.0);
}

// With a duration of 60000, positions 10001 to 49999 resume, while 10000 and 50000 do not. A
// duration of 0 drops the upper limit, and a negative one gives nothing. The test for more than
// 10000 runs before the subtraction and keeps it from going below the range.
std::optional<std::chrono::milliseconds> LibraryItem::resumeAt() const {
    // Written so that no stored value can overflow it.
    if (positionMs > 10000 && (durationMs == 0 || (durationMs > 10000 && positionMs < durationMs - 10000)))
        return std::chrono::milliseconds(positionMs);
    return std::nullopt;
}

// Stored stamps are microseconds and Qt wants milliseconds, so the last three digits are lost.
// Compare updatedAt itself when order matters.
QDateTime LibraryItem::updatedAtTime() const {
    return QDateTime::fromMSecsSinceEpoch(updatedAt / 1000);
}

// A missing page address is written as null, while a missing audio track leaves its field out.
// readOptionalText reads both forms as nothing, so each survives a round trip.
ordered_json LibraryItem::toJson() const {
    ordered_json j = ordered_json::object();
    j["key"] = key.toStdString();
    j["kind"] = libraryKindName(kind).toStdString();
    j["title"] = title.toStdString();
    j["pageUrl"] = pageUrl ? ordered_json(pageUrl->toStdString()) : ordered_json();
    j["positionMs"] = positionMs;
    j["durationMs"] = durationMs;
    if (audioTrackId)
        j["audioTrackId"] = audioTrackId->toStdString();
    j["updatedAt"] = updatedAt;
    return j;
}

// A missing or unknown "kind" does not reject the element but makes it local, and a missing title
// becomes empty. A present field of the wrong type in the title, page address, audio track or
// numbers loses the whole element, which load counts as skipped.
std::optional<LibraryItem> LibraryItem::fromJson(const ordered_json& json) {
    if (!json.is_object())
        return std::nullopt;
    const auto key = json.find("key");
    if (key == json.end() || !key->is_string())
        return std::nullopt;
    LibraryItem item;
    item.key = QString::fromStdString(key->get<std::string>());
    const auto kind = json.find("kind");
    item.kind = kind != json.end() && kind->is_string() && kind->get<std::string>() == "web"
                    ? LibraryKind::web
                    : LibraryKind::local;
    std::optional<QString> title;
    if (!readOptionalText(json, "title", title) || !readOptionalText(json, "pageUrl", item.pageUrl) ||
        !readOptionalText(json, "audioTrackId", item.audioTrackId))
        return std::nullopt;
    item.title = title.value_or(QString());
    if (!readCount(json, "positionMs", item.positionMs) || !readCount(json, "durationMs", item.durationMs) ||
        !readCount(json, "updatedAt", item.updatedAt))
        return std::nullopt;
    // Negative values inside the limit are accepted; progress and resumeAt cope with them. The
    // time stamp is no span and is not checked here.
    for (const qint64 span : {item.positionMs, item.durationMs}) {
        if (span < -kMaxSpanMs || span > kMaxSpanMs)
            return std::nullopt;
    }
    return item;
}

// The writer is built from _path because filePath has already been moved from. This relies on
// _path being declared before _writer in the class.
Library::Library(QString filePath, QList<LibraryItem> items, QObject* parent)
    : QObject(parent)
    , _path(std::move(filePath))
    , _writer(std::make_unique<StoreFileWriter>(_path))
    , _items(std::move(items)) {}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// StoreFileWriter. The writer's own destructor flushes what is pending.
Library::~Library() = default;

QString Library::defaultFilePath() {
    return QDir(applicationSupportDir()).filePath(QStringLiteral("library.json"));
}

QCoro::Task<std::unique_ptr<Library>> Library::load(QString filePath) {
    const StoreFileRead read = readStoreFile(filePath);
    QList<LibraryItem> items;
    // Stays true when the file is missing or fully readable; only a failed move or copy clears it.
    bool keepSafe = true;
    if (read.state == StoreFileRead::State::unusable ||
        (read.state == StoreFileRead::State::ok && !read.json.is_array())) {
        qDebug().noquote() << QStringLiteral("load library.json failed: %1")
                                  .arg(read.problem.isEmpty() ? QStringLiteral("not a list") : read.problem);
        // Moved away as a whole, since nothing in it could be used. The next save then creates a
        // new file.
        keepSafe = setAsideStoreFile(filePath);
    } else if (read.state == StoreFileRead::State::ok) {
        int skipped = 0;
        // Maps each key to its index in the list. The indexes stay right because the loop only
        // appends or replaces in place. For one key with stamps 5, 9 and 9, the second entry
        // replaces the first and the third is dropped.
        QHash<QString, qsizetype> at;
        for (const ordered_json& element : read.json) {
            std::optional<LibraryItem> item = LibraryItem::fromJson(element);
            if (!item) {
                ++skipped;
                continue;
            }
            // One item per key: the strictly newer one wins, at the first one's place.
            const auto seen = at.constFind(item->key);
            if (seen == at.constEnd()) {
                at.insert(item->key, items.size());
                items.append(std::move(*item));
            } else if (item->updatedAt > items[*seen].updatedAt) {
                items[*seen] = std::move(*item);
            }
        }
        if (skipped > 0) {
            qDebug().noquote()
                << QStringLiteral("load library.json: skipped %1 unusable entries").arg(skipped);
            // The next save writes only the entries that loaded, so the copy is what preserves the
            // skipped ones.
            keepSafe = copyAsideStoreFile(filePath);
        }
    }
    // filePath is moved from here, so it has to come after the last use of the path above.
    auto library = std::make_unique<Library>(std::move(filePath), std::move(items));
    library->_saveBlocked = !keepSafe;
    co_return library;
}

QList<LibraryItem> Library::recent() const {
    QList<LibraryItem> out = _items;
    // Stable, so items with equal stamps keep their list order. The eviction in touch relies on
    // the same order.
    std::stable_sort(out.begin(), out.end(),
                     [](const LibraryItem& a, const LibraryItem& b) { return a.updatedAt > b.updatedAt; });
    return out;
}

std::optional<LibraryItem> Library::find(const QString& key) const {
    for (const LibraryItem& item : _items)
        if (item.key == key)
            return item;
    return std::nullopt;
}

// An existing item keeps its kind and page address; those arguments count only for a new one. The
// result is copied before the eviction and before _save, whose signal may run slots that change
// the list.
LibraryItem Library::touch(const QString& key, LibraryKind kind, const std::optional<QString>& pageUrl,
                           const QString& title) {
    LibraryItem result;
    auto it = std::find_if(_items.begin(), _items.end(), [&](const LibraryItem& i) { return i.key == key; });
    if (it != _items.end()) {
        if (!title.isEmpty())
            it->title = title;
        it->updatedAt = orderedNow();
        result = *it;
    } else {
        LibraryItem item;
        item.key = key;
        item.kind = kind;
        item.pageUrl = pageUrl;
        item.title = title;
        item.updatedAt = orderedNow();
        _items.append(item);
        result = item;
        // Adding a 51st item removes one. Using <= in the scan lets the later of two equal stamps
        // win, which is the one recent lists last.
        if (_items.size() > kCapacity) {
            // The last item of `recent`: the oldest `updatedAt`, the last of equals.
            auto oldest = _items.begin();
            for (auto i = _items.begin(); i != _items.end(); ++i)
                if (i->updatedAt <= oldest->updatedAt)
                    oldest = i;
            _items.erase(oldest);
        }
    }
    _save();
    return result;
}

void Library::updateProgress(const QString& key, std::chrono::microseconds position,
                             std::chrono::microseconds duration) {
    auto it = std::find_if(_items.begin(), _items.end(), [&](const LibraryItem& i) { return i.key == key; });
    if (it == _items.end())
        return;
    // The cast cuts off the remainder: 1999 microseconds become 1 millisecond.
    it->positionMs = std::chrono::duration_cast<std::chrono::milliseconds>(position).count();
    it->durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    // Progress counts as use, so the item moves to the front of recent and away from eviction.
    it->updatedAt = orderedNow();
    _save();
}

// An empty trackId clears the choice. Setting the same track again neither notifies nor saves, and
// a change leaves updatedAt alone, so the order of recent stays.
void Library::setAudioTrack(const QString& key, const std::optional<QString>& trackId) {
    auto it = std::find_if(_items.begin(), _items.end(), [&](const LibraryItem& i) { return i.key == key; });
    if (it == _items.end() || it->audioTrackId == trackId)
        return;
    it->audioTrackId = trackId;
    _save();
}

// Notifies and saves even when no item had the key.
void Library::remove(const QString& key) {
    _items.removeIf([&](const LibraryItem& i) { return i.key == key; });
    _save();
}

// The signal comes before the block check, so listeners follow the list in memory even when
// nothing may be written. Directly connected slots run before the list is turned into JSON, so
// changes they make are included in this save.
void Library::_save() {
    emit changed();
    if (_saveBlocked) {
        qDebug().noquote() << QStringLiteral(
            "save library.json skipped: the unusable file could not be kept aside");
        return;
    }
    ordered_json list = ordered_json::array();
    for (const LibraryItem& item : _items)
        list.push_back(item.toJson());
    // A failed write keeps the items in memory; the next save or the flush
    // writes them all.
    _writer->save(QString::fromStdString(list.dump()));
}

// Also retries content whose last write failed, this time on the calling thread.
bool Library::flush() {
    return _writer->flush();
}

// False does not prove that all is stored: after a failed write the thread stops and the content
// waits for a flush or a newer save.
bool Library::writing() const {
    return _writer->writing();
}

}  // namespace orvelle
