/*
 * Loads the bundled captions of one demo clip and answers which cue belongs to a playback
 * position, reporting a few playback events at most once. A load reads the manifest, picks a
 * language entry, reads that entry's caption text, checks its SHA-256 and parses it; a failure at
 * one of these steps becomes a short code. DemoSample does the loading and caches results by
 * language, while DemoPlayback holds the captions in use and decides from the sign-in and session
 * state whether they apply. Both can be destroyed while a read is awaited, so they check
 * themselves again afterwards.
 */
#include "app/extraction/demo_sample.h"

#include "app/core/i18n/languages.h"

#include <QCryptographicHash>
#include <QFile>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

const char* const kManifestSchema = "ov-demo-manifest-v1";
const char* const kCaptionsSchema = "ov-demo-captions-v1";
const char* const kVersion = "2";

// A failed step of a load, named by its failure code.
struct LoadFailure {
    // Ends up in _lastFailure and from there as the detail of the "unavailable" event. The struct
    // does not derive from std::exception, so the handlers for that type let it pass.
    QString code;
};

// Throws when the value is not a string, so callers check the type first or run inside a handler.
QString textOf(const Json& value) {
    return QString::fromStdString(value.get<std::string>());
}

bool isText(const Json& object, const char* key, const QString& expected) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && textOf(*it) == expected;
}

QCoro::Task<QString> readResource(QString assetPath) {
    QFile file(QStringLiteral(":/") + assetPath);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read asset " + assetPath.toStdString());
    co_return QString::fromUtf8(file.readAll());
}

// Checks the manifest and picks the entry for `language`.
Json manifestEntry(const QString& manifestText, const QString& language, const QString& mediaDigest) {
    Json manifest;
    try {
        manifest = Json::parse(manifestText.toStdString());
        // The order matters: the && chain proves that "clip" exists and is an object before
        // indexing it, since operator[] on a missing key would insert it. The clip's digest must
        // equal the caller's, which ties the captions to one exact media file.
        const bool ok = manifest.is_object() && isText(manifest, "schema", kManifestSchema) &&
                        isText(manifest, "version", kVersion) && manifest.contains("clip") &&
                        manifest["clip"].is_object() &&
                        isText(manifest["clip"], "mediaId", DemoSample::demoMediaId()) &&
                        isText(manifest["clip"], "sha256", mediaDigest) && manifest.contains("languages") &&
                        manifest["languages"].is_object();
        if (!ok)
            throw LoadFailure{QStringLiteral("captions_manifest")};
    } catch (const LoadFailure&) {
        throw;
    } catch (const std::exception&) {
        throw LoadFailure{QStringLiteral("captions_manifest")};
    }

    const Json& languages = manifest["languages"];
    const std::string own = language.toStdString();
    const Json* entry = nullptr;
    // The exact language wins, then "zh" for "zh-hant" alone, then "en". With only "en" and "zh"
    // listed, "zh-hant" gets "zh" and "fr" gets "en". The choice is made by key only: a malformed
    // entry fails below instead of falling through to the next candidate.
    if (languages.contains(own))
        entry = &languages[own];
    else if (language == QLatin1String("zh-hant") && languages.contains("zh"))
        entry = &languages["zh"];
    else if (languages.contains("en"))
        entry = &languages["en"];
    if (!entry)
        throw LoadFailure{QStringLiteral("captions_lang")};
    if (!entry->is_object() || !entry->contains("path") || !(*entry)["path"].is_string() ||
        !entry->contains("sha256") || !(*entry)["sha256"].is_string())
        throw LoadFailure{QStringLiteral("captions_manifest")};
    // Returned as a copy, because the entry points into the local manifest.
    return *entry;
}

// The manifest's "credit": four texts, or nothing.
std::optional<DemoCredit> creditOf(const QString& manifestText) {
    // Credit is optional: a missing or incomplete one gives nothing and does not fail the captions
    // it would accompany.
    try {
        const Json manifest = Json::parse(manifestText.toStdString());
        const auto credit = manifest.find("credit");
        if (credit == manifest.end() || !credit->is_object())
            return std::nullopt;
        for (const char* key : {"title", "holder", "site", "licence"})
            if (!credit->contains(key) || !(*credit)[key].is_string())
                return std::nullopt;
        return DemoCredit{textOf((*credit)["title"]), textOf((*credit)["holder"]), textOf((*credit)["site"]),
                          textOf((*credit)["licence"])};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// ---- DemoCaptions ----

std::optional<DemoCaptions> DemoCaptions::parse(const QString& text, const QString& language) {
    try {
        const Json json = Json::parse(text.toStdString());
        if (!json.is_object() || !isText(json, "schema", kCaptionsSchema) ||
            !isText(json, "mediaId", DemoSample::demoMediaId()) || !isText(json, "version", kVersion))
            return std::nullopt;
        const auto cues = json.find("cues");
        if (cues == json.end() || !cues->is_array() || cues->empty())
            return std::nullopt;

        DemoCaptions captions;
        const auto lang = json.find("lang");
        captions.lang = (lang != json.end() && lang->is_string()) ? textOf(*lang) : language;
        std::optional<double> previousStart;
        for (const Json& item : *cues) {
            // A cue is an array of exactly four: start, end, text and source text. The last may be
            // of another type, such as null, and then sourceText keeps its default. One bad cue
            // rejects the whole file.
            if (!item.is_array() || item.size() != 4 || !item[0].is_number() || !item[1].is_number() ||
                !item[2].is_string())
                return std::nullopt;
            Cue cue;
            cue.start = item[0].get<double>();
            cue.end = item[1].get<double>();
            // Starts may repeat but never go back, which cueAt relies on to stop early. After a
            // cue starting at 3.0, another at 3.0 passes and one at 2.9 does not.
            if (!(cue.start < cue.end) || (previousStart && cue.start < *previousStart))
                return std::nullopt;
            cue.text = textOf(item[2]);
            if (item[3].is_string())
                cue.sourceText = textOf(item[3]);
            previousStart = cue.start;
            captions.cues.push_back(std::move(cue));
        }
        return captions;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Cue> DemoCaptions::cueAt(double seconds) const {
    for (const Cue& cue : cues) {
        // Cues are sorted by start, so no later one can match either. The end is exclusive: with
        // cues 0–2 and 2–4, second 2.0 gives the second cue. Where cues overlap, the earlier in
        // the list wins.
        if (cue.start > seconds)
            return std::nullopt;
        if (seconds < cue.end)
            return cue;
    }
    return std::nullopt;
}

// ---- DemoSample ----

DemoSample::DemoSample(QString mediaDigest, std::function<QString()> appSupportDir, AssetReader reader,
                       QObject* parent)
    : QObject(parent),
      _mediaDigest(std::move(mediaDigest)),
      _appSupportDir(std::move(appSupportDir)),
      _reader(reader ? std::move(reader) : AssetReader(readResource)) {}

QString DemoSample::demoMediaId() {
    return QStringLiteral(ORVELLE_DEMO_MEDIA_ID);
}

bool DemoSample::isSample(const QString& mediaId) {
    return mediaId == demoMediaId();
}

QString DemoSample::languageFor(const QString& target, const QStringList& options) {
    const QString english = QStringLiteral("en");
    if (baseLanguageOf(target) != english)
        return target;
    // The first option whose base language is not English replaces an English target, with "es" as
    // the last resort when there is none.
    for (const QString& option : options) {
        if (baseLanguageOf(option) != english)
            return option;
    }
    return QStringLiteral("es");
}

QCoro::Task<QString> DemoSample::_read(QString name) {
    return _reader(QLatin1String(assetFolder) + name);
}

QCoro::Task<std::optional<DemoCaptions>> DemoSample::captions(QString language) {
    // A copy: co_return of an lvalue would move it out of the cache.
    if (const auto cached = _cache.find(language); cached != _cache.end())
        co_return std::optional<DemoCaptions>(cached->second);
    _lastFailure.reset();
    QPointer<DemoSample> self(this);
    // Copied before the first wait, since the members may be gone when the coroutine resumes.
    const QString digest = _mediaDigest;
    std::optional<QString> failure;
    std::optional<DemoCaptions> result;
    try {
        QString manifestText;
        try {
            manifestText = co_await _read(QStringLiteral("manifest.json"));
        } catch (const std::exception&) {
            throw LoadFailure{QStringLiteral("captions_read")};
        }
        const Json entry = manifestEntry(manifestText, language, digest);

        QString captionText;
        try {
            // _read is a member, so it must not be called once the object was destroyed during the
            // manifest read. The code thrown here is never stored, as the check after the handlers
            // returns first.
            if (!self)
                throw std::runtime_error("demo sample gone");
            captionText = co_await _read(textOf(entry.at("path")));
        } catch (const std::exception&) {
            throw LoadFailure{QStringLiteral("captions_read")};
        }
        // The hash is taken over the text encoded back to UTF-8, so it matches the file's own
        // digest only if the bytes survive that round trip. toHex gives lowercase and the
        // comparison is case-sensitive.
        const QString sha = QString::fromLatin1(
            QCryptographicHash::hash(captionText.toUtf8(), QCryptographicHash::Sha256).toHex());
        if (sha != textOf(entry.at("sha256")))
            throw LoadFailure{QStringLiteral("captions_sha")};

        result = DemoCaptions::parse(captionText, language);
        if (!result)
            throw LoadFailure{QStringLiteral("captions_parse")};
        result->credit = creditOf(manifestText);
    } catch (const LoadFailure& f) {
        failure = f.code;
    }
    if (!self)
        co_return std::nullopt;
    if (failure) {
        _lastFailure = failure;
        co_return std::nullopt;
    }
    // Only successes are cached, so a failed language is read again on the next call. The key is
    // the language asked for, even when the manifest fell back to another entry.
    _cache[language] = *result;
    co_return result;
}

// ---- DemoPlayback ----

DemoPlayback::DemoPlayback(DemoSample* sample, EventSink onEvent, QObject* parent)
    : QObject(parent), _sample(sample), _onEvent(std::move(onEvent)) {}

QCoro::Task<bool> DemoPlayback::load(QString mediaId, QString language, bool signedIn) {
    if (!DemoSample::isSample(mediaId) || signedIn || !_sample)
        co_return false;
    // Set before the wait so that overlapping loads can tell which is newest. If "fr" is requested
    // while "es" is still loading, the "es" result is discarded when it arrives and _captions
    // stays as it was.
    _lastLanguage = language;
    QPointer<DemoPlayback> self(this);
    auto loaded = co_await _sample->captions(language);
    if (!self)
        co_return false;
    if (_lastLanguage != language)  // a later load asked for another language
        co_return _captions.has_value();
    _captions = std::move(loaded);
    if (!_captions)
        _recordOnce(QStringLiteral("unavailable"), _sample ? _sample->lastFailure() : std::nullopt);
    co_return _captions.has_value();
}

std::optional<Cue> DemoPlayback::cueAt(bool sessionActive, bool signedIn, double seconds) {
    if (!_captions || signedIn || sessionActive)
        return std::nullopt;
    auto cue = _captions->cueAt(seconds);
    if (cue)
        _recordOnce(QStringLiteral("shown"));
    return cue;
}

// Answers false without captions, so a failed load does not by itself ask for another.
bool DemoPlayback::needsReload(const QString& language, bool signedIn) const {
    if (!_captions || signedIn)
        return false;
    return _lastLanguage != language;
}

void DemoPlayback::completed(bool sessionActive, bool signedIn) {
    // Completion counts only if a cue was shown before it.
    if (_recorded.contains(QStringLiteral("shown")) && _captions && !signedIn && !sessionActive)
        _recordOnce(QStringLiteral("completed"));
}

void DemoPlayback::authChanged(bool signedIn) {
    if (signedIn && _recorded.contains(QStringLiteral("shown")))
        _recordOnce(QStringLiteral("signed_in"));
}

void DemoPlayback::_recordOnce(const QString& event, const std::optional<QString>& detail) {
    if (_recorded.contains(event))
        return;
    // Inserted before the sink runs, so a sink that calls back into this object cannot report the
    // same event twice. The detail of a repeated event is dropped.
    _recorded.insert(event);
    if (_onEvent)
        _onEvent(event, detail);
}

}  // namespace orvelle
