/*
 * Keeps caption windows per key in memory and in one JSON file per key. save changes the entry in
 * memory, marks its key dirty and arms a delayed write; the timer hands snapshots of the dirty
 * entries to a single pool thread, whose results return through a locked queue to settleFinished.
 * flush writes on the calling thread instead, once the pool is idle. Entries, dirty keys and
 * in-flight counts are not locked, so the pool thread must work on its snapshots and the Writer
 * alone.
 */
#include "app/translation/offline_captions.h"

#include "app/core/dev_config.h"
#include "app/core/store/json_file.h"
#include "ov_protocol/request_errors.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>
#include <QThreadPool>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

const QString kDirectoryName = QStringLiteral("offline-captions");

// A window index written as a decimal member name.
std::optional<std::int64_t> windowIndexOf(const std::string& name) {
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    const QString text = QString::fromStdString(name);
    if (!decimal.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    // Digits that do not fit 64 bits fail here and give none, which makes read discard the whole
    // file.
    const qlonglong index = text.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return std::int64_t(index);
}

}  // namespace

QString offlineCaptionKey(const QString& mediaId, const std::optional<QString>& sourceLanguage,
                          const QString& targetLanguage, const std::optional<QString>& trackId) {
    const QString route = trackId ? QStringLiteral("track:") + *trackId : QStringLiteral("asr");
    // An empty language is no stated language, the same as none.
    const QString source =
        sourceLanguage && !sourceLanguage->isEmpty() ? *sourceLanguage : QStringLiteral("auto");
    // Media "m1" with target "en", no source language and no track gives "asr|m1|auto|en". The
    // text is hashed into the file name and compared with the stored key, so a change of format
    // orphans existing files.
    return QStringList{route, mediaId, source, targetLanguage}.join(u'|');
}

bool isOfflineError(const OvApiException& error) {
    return error.status() == 0 && (error.code() == QLatin1String("network_error") ||
                                   error.code() == QLatin1String("request_timeout"));
}

// The mutex guards only the finished queue. The counters need no lock because flush calls write
// itself only after the pool has gone idle.
struct OfflineCaptions::Writer {
    bool prunedOnce = false;
    qint64 bytesSincePrune = 0;
    // Batches written in the background and not settled yet, in order: their
    // keys and what they left to do.
    QMutex mutex;
    std::deque<std::pair<std::vector<QString>, Outcome>> finished;
};

// The clock is kept as a plain pointer and not owned, so it must outlive the store.
OfflineCaptions::OfflineCaptions(QString directory, Clock& clock, QObject* parent)
    : QObject(parent)
    , _directory(std::move(directory))
    , _clock(&clock)
    , _writer(std::make_shared<Writer>())
    , _pool(std::make_unique<QThreadPool>()) {
    // One writer: batches reach the disk in the order they were started.
    _pool->setMaxThreadCount(1);
}

OfflineCaptions::~OfflineCaptions() {
    // A batch under way is finished: its files are whole either way, and
    // nothing it holds outlives the store.
    _pool->waitForDone();
}

QCoro::Task<std::unique_ptr<OfflineCaptions>> OfflineCaptions::load(Clock& clock) {
    const QString base = applicationSupportDir();
    co_return std::make_unique<OfflineCaptions>(QDir(base).filePath(kDirectoryName), clock);
}

// Hashing gives a name of fixed length and plain characters whatever the key contains. The key
// cannot be recovered from it, which is why the file also stores the key for read to check.
QString OfflineCaptions::fileFor(const QString& key) const {
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QDir(_directory).filePath(QString::fromLatin1(digest) + QStringLiteral(".json"));
}

QByteArray OfflineCaptions::fileContent(const QString& key,
                                        const std::vector<std::pair<std::int64_t, OfflineCues>>& windows) {
    Json root = Json::object();
    root["v"] = 1;
    root["key"] = key.toStdString();
    Json members = Json::object();
    for (const auto& [index, cues] : windows) {
        Json list = Json::array();
        for (const Cue& cue : *cues)
            list.push_back(cue.toJson());
        members[std::to_string(index)] = std::move(list);
    }
    root["windows"] = std::move(members);
    // With the replace handler, invalid UTF-8 in a string becomes a replacement character. The
    // default handler would throw instead, here on the writer thread.
    return QByteArray::fromStdString(root.dump(-1, ' ', false, Json::error_handler_t::replace));
}

OfflineCaptions::Entry OfflineCaptions::read(const QString& key) const {
    // Anything but a whole, well-formed file of this very key reads as empty;
    // the file stays as it is until the key is written again.
    const StoreFileRead file = readStoreFile(fileFor(key));
    if (file.state != StoreFileRead::State::ok)
        return {};
    const Json& json = file.json;
    if (!json.is_object())
        return {};
    const auto v = json.find("v");
    if (v == json.end() || !v->is_number() || v->get<double>() != 1)
        return {};
    const auto storedKey = json.find("key");
    if (storedKey == json.end() || !storedKey->is_string() ||
        QString::fromStdString(storedKey->get<std::string>()) != key)
        return {};
    const auto windows = json.find("windows");
    if (windows == json.end() || !windows->is_object())
        return {};

    Entry entry;
    try {
        for (const auto& [name, list] : windows->items()) {
            const auto index = windowIndexOf(name);
            // One bad member rejects the file as a whole, including windows already parsed, so a
            // caller does not get part of an entry.
            if (!index || !list.is_array())
                return {};
            std::vector<Cue> cues;
            cues.reserve(list.size());
            for (const Json& cue : list)
                cues.push_back(Cue::fromJson(cue));
            auto shared = std::make_shared<const std::vector<Cue>>(std::move(cues));
            const auto same = std::find_if(entry.windows.begin(), entry.windows.end(),
                                           [&](const auto& w) { return w.first == *index; });
            // Different names can mean the same index, such as "3" and "+3". The later cues win
            // but keep the place of the first.
            if (same != entry.windows.end())
                same->second = std::move(shared);
            else
                entry.windows.emplace_back(*index, std::move(shared));
        }
    } catch (const std::exception&) {
        return {};
    }
    return entry;
}

// An empty result of read is stored too, so a missing or rejected file is not read again on each
// lookup. The returned reference survives later insertions into the map, but not the erasing of
// this entry in settle.
OfflineCaptions::Entry& OfflineCaptions::entry(const QString& key) {
    auto it = _entries.find(key);
    if (it == _entries.end())
        it = _entries.emplace(key, read(key)).first;
    return it->second;
}

void OfflineCaptions::save(const QString& key, std::int64_t window, std::vector<Cue> cues) {
    // The entry must be loaded before the change: a write replaces the whole file, so windows
    // saved in an earlier run would be lost if they were not in memory.
    Entry& e = entry(key);
    // A new vector is made instead of changing the old one, because a batch being written may
    // still share the old one.
    auto shared = std::make_shared<const std::vector<Cue>>(std::move(cues));
    const auto same =
        std::find_if(e.windows.begin(), e.windows.end(), [&](const auto& w) { return w.first == window; });
    if (same != e.windows.end())
        same->second = std::move(shared);
    else
        e.windows.emplace_back(window, std::move(shared));
    if (!isDirty(key))
        _dirty.push_back(key);
    armFlush();
}

std::optional<OfflineCues> OfflineCaptions::window(const QString& key, std::int64_t window) {
    const Entry& e = entry(key);
    for (const auto& [index, cues] : e.windows)
        if (index == window)
            return cues;
    return std::nullopt;
}

std::optional<OfflineCues> OfflineCaptions::offlineAnswer(const std::optional<QString>& key,
                                                          std::int64_t window, const OvApiException& error) {
    // Checked before the lookup, so other failures do not cause a file read.
    if (!key || !isOfflineError(error))
        return std::nullopt;
    return this->window(*key, window);
}

bool OfflineCaptions::isDirty(const QString& key) const {
    return std::find(_dirty.begin(), _dirty.end(), key) != _dirty.end();
}

void OfflineCaptions::armFlush() {
    // Later saves do not push a pending flush back.
    if (_flushPending)
        return;
    _flushPending = true;
    // An armed timer is not cancelled; it is outdated by raising the generation. If a save arms
    // generation 1, flush raises it to 2 and the next save arms 3. When the first timer fires, 1
    // no longer equals 3 and nothing is written early.
    const quint64 generation = ++_flushGeneration;
    _clock->singleShot(kFlushDelay, this, [this, generation] {
        if (_flushPending && generation == _flushGeneration)
            writeInBackground();
    });
}

bool OfflineCaptions::writing() const {
    return !_inFlight.empty();
}

// Copying the windows copies shared pointers, not cues, so the snapshot is cheap and later saves
// do not alter it. The dirty list is emptied before anything is written; keys that fail return to
// it through settle.
std::vector<OfflineCaptions::Pending> OfflineCaptions::takeDirty() {
    std::vector<Pending> batch;
    for (const QString& key : _dirty) {
        const auto it = _entries.find(key);
        if (it == _entries.end())
            continue;
        batch.push_back({key, fileFor(key), it->second.windows});
    }
    _dirty.clear();
    return batch;
}

void OfflineCaptions::writeInBackground() {
    _flushPending = false;
    ++_flushGeneration;
    std::vector<Pending> batch = takeDirty();
    if (batch.empty())
        return;
    std::vector<QString> keys;
    for (const Pending& p : batch) {
        keys.push_back(p.key);
        // A count is needed because a key saved again during a write can be in two batches at
        // once.
        ++_inFlight[p.key];
    }
    // The store outlives the batch (its end waits for the writer), so the
    // answer can be posted to it; a posted answer goes with the store.
    _pool->start([this, writer = _writer, directory = _directory, batch = std::move(batch),
                  keys = std::move(keys)]() mutable {
        // Runs on the pool thread. The store pointer serves only to post the answer back; its
        // members must not be touched here.
        Outcome outcome = write(*writer, directory, batch);
        {
            QMutexLocker lock(&writer->mutex);
            writer->finished.emplace_back(std::move(keys), std::move(outcome));
        }
        // Posted after the result is queued, so the call finds it unless an earlier settling
        // already took it.
        QMetaObject::invokeMethod(
            this, [this] { settleFinished(); }, Qt::QueuedConnection);
    });
}

void OfflineCaptions::settleFinished() {
    std::deque<std::pair<std::vector<QString>, Outcome>> finished;
    {
        // Swapping the queue out keeps the lock short, and settling runs without it. If flush has
        // already taken the results, the posted call finds an empty queue and does nothing.
        QMutexLocker lock(&_writer->mutex);
        finished.swap(_writer->finished);
    }
    for (const auto& [keys, outcome] : finished) {
        for (const QString& key : keys) {
            const auto it = _inFlight.find(key);
            // With two batches holding the key, the first brings the count from 2 to 1 and the key
            // stays in flight; the second erases it.
            if (it != _inFlight.end() && --it->second <= 0)
                _inFlight.erase(it);
        }
        settle(outcome);
    }
}

void OfflineCaptions::settle(const Outcome& outcome) {
    // A key whose write failed is dirty again, ahead of keys that became
    // dirty since.
    std::vector<QString> failed;
    // A key saved again since the failed write is already dirty and keeps its place, so the list
    // holds no duplicates. No timer is armed here: failed keys go out with the next batch that a
    // save or flush starts.
    for (const QString& key : outcome.failed)
        if (!isDirty(key))
            failed.push_back(key);
    _dirty.insert(_dirty.begin(), failed.begin(), failed.end());
    if (!outcome.pruned)
        return;
    // Entries whose file went and that hold nothing unsaved need not stay in memory.
    for (auto it = _entries.begin(); it != _entries.end();) {
        // A key in flight is kept although its file may not exist yet. An erased entry is read
        // anew on its next use.
        if (!isDirty(it->first) && !_inFlight.contains(it->first) && !QFileInfo::exists(fileFor(it->first)))
            it = _entries.erase(it);
        else
            ++it;
    }
}

void OfflineCaptions::flush() {
    _flushPending = false;
    ++_flushGeneration;
    // A batch under way goes first, so that nothing older replaces what this
    // writes, and a key it failed to write is written now.
    _pool->waitForDone();
    settleFinished();
    const std::vector<Pending> batch = takeDirty();
    if (batch.empty())
        return;
    settle(write(*_writer, _directory, batch));
}

// Writes the batch in order and goes on after a failure, collecting the failed keys for settle. It
// is static and gets all it needs as arguments, so it can run on either thread.
OfflineCaptions::Outcome OfflineCaptions::write(Writer& writer, const QString& directory,
                                                const std::vector<Pending>& batch) {
    Outcome outcome;
    QStringList written;
    for (const Pending& p : batch) {
        const QByteArray content = fileContent(p.key, p.windows);
        if (saveJsonFile(p.path, QString::fromUtf8(content))) {
            written << p.path;
            writer.bytesSincePrune += content.size();
        } else {
            outcome.failed.push_back(p.key);
        }
    }
    // The first write prunes and resets the counter. If 400,000 bytes are written by each later
    // batch, the counter reaches 400,000, 800,000 and then 1,200,000, which passes 1,048,576 and
    // prunes again.
    if (!writer.prunedOnce || writer.bytesSincePrune >= kPruneAfterBytes) {
        writer.prunedOnce = true;
        writer.bytesSincePrune = 0;
        outcome.pruned = prune(directory, written);
    }
    return outcome;
}

void OfflineCaptions::didChangeAppLifecycleState(AppLifecycleState state) {
    if (state != AppLifecycleState::resumed)
        flush();
}

void OfflineCaptions::observe(AppLifecycle& lifecycle) {
    connect(&lifecycle, &AppLifecycle::changed, this, &OfflineCaptions::didChangeAppLifecycleState);
}

// Returns true once the directory was scanned, even if nothing was deleted; settle then looks for
// entries whose files are gone.
bool OfflineCaptions::prune(const QString& directory, const QStringList& written) {
    struct File {
        QString path;
        qint64 size;
        QDateTime modified;
    };
    const QDir dir(directory);
    if (!dir.exists())
        return false;
    std::vector<File> files;
    qint64 total = 0;
    const QFileInfoList listing = dir.entryInfoList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden);
    for (const QFileInfo& info : listing) {
        if (info.isSymLink() || !info.isFile())
            continue;
        files.push_back({info.absoluteFilePath(), info.size(), info.lastModified()});
        total += info.size();
    }
    if (total > kSizeLimit) {
        std::stable_sort(files.begin(), files.end(),
                         [](const File& a, const File& b) { return a.modified < b.modified; });
        QSet<QString> keep;
        // Made absolute to match the paths of the listing. Files of the current batch are not
        // deleted, so the total can stay above the limit when they alone exceed it.
        for (const QString& path : written)
            keep.insert(QFileInfo(path).absoluteFilePath());
        for (const File& file : files) {
            // Three files of 40,000,000 bytes make 120,000,000, above 104,857,600. Deleting the
            // oldest leaves 80,000,000 and the loop stops.
            if (total <= kSizeLimit)
                break;
            if (keep.contains(file.path))
                continue;
            // A file that cannot be removed still counts, so the next oldest is tried in its
            // place.
            if (QFile::remove(file.path))
                total -= file.size;
        }
    }
    return true;
}

}  // namespace orvelle
