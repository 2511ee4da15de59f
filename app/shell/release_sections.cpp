// The client configuration service's readers of each delivered document, its
// cache entries and their restore at construction.
//
// Every cache entry is outside input: it is read strictly and applied all or
// nothing, so a damaged entry leaves the defaults and never half a section,
// and no entry can fail the boot.

#include "app/shell/release_service.h"

#include "app/captions/clip_share.h"
#include "app/core/base/bounded_json.h"
#include "app/core/base/json_integer.h"
#include "app/core/base/value_errors.h"
#include "app/core/store/home_sites_preferences.h"
#include "app/core/store/preferences.h"
#include "app/web/ad_rules.h"
#include "app/web/ad_wait_policy.h"
#include "app/web/home_sites.h"

#include <algorithm>
#include <limits>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// Both limits are compared with `compactJsonSize` and are inclusive: a caption capture value of
// 32768 passes and one of 32769 does not. They apply on delivery and again on restore.
inline constexpr std::size_t kCaptionCaptureMaxBytes = 32768;
inline constexpr std::size_t kMseCaptureMaxBytes = 16384;
// "mseBuffer" is cached only as an object of at most this many members.
inline constexpr std::size_t kMseBufferMaxMembers = 3;

// The members `_restore` takes from the switches entry. A section missing from this list would be
// cached but lost at the next start, and the "src" stamp is left out on purpose of the list.
const char* const kSwitchKeys[] = {"sites", "siteCaptionHide", "trackCoverage", "drmGuard", "sourceChain"};

// The member, or null when absent or when `document` is not an object.
Json memberOf(const Json& document, const char* key) {
    // An absent member and an explicit null both come back as null, so callers cannot tell them
    // apart and treat both as not delivered.
    if (!document.is_object())
        return nullptr;
    const auto it = document.find(key);
    return it == document.end() ? Json() : *it;
}

// The value under a path of object members; null when any step is missing or
// not an object.
Json pathOf(const Json& document, std::initializer_list<const char*> path) {
    // Walks by pointer and copies only the value at the end. In {"a":{"b":5}} the path a, b gives
    // 5, while a, b, c gives null because 5 is not an object.
    const Json* at = &document;
    for (const char* key : path) {
        if (!at->is_object())
            return nullptr;
        const auto it = at->find(key);
        if (it == at->end())
            return nullptr;
        at = &*it;
    }
    return *at;
}

// The full range makes this a test for an integer that fits 64 bits. Null gives no value, so a
// caller that must tell absent from malformed checks for null as well.
std::optional<qint64> anyInteger(const Json& value) {
    return jsonIntegerIn(value, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max());
}

// An empty object passes, and null does not, so callers test for null first where the value is
// optional.
bool isObjectOfNumbers(const Json& value) {
    return value.is_object() &&
           std::all_of(value.begin(), value.end(), [](const Json& item) { return item.is_number(); });
}

// A cached entry failed a check: the whole entry is dropped.
[[noreturn]] void refuse(const char* what) {
    // Thrown inside a guarded step of `_restore`, before that step has assigned any field.
    throw JsonTypeError(QStringLiteral("cached %1 is malformed").arg(QLatin1String(what)));
}

}  // namespace

void ReleaseService::_store(const char* key, Json entry) {
    // Every entry carries the source it came from, and `_cached` accepts it only for that same
    // source. A "src" member in the incoming entry is skipped, so it cannot replace the stamp.
    Json stamped = Json::object();
    stamped["src"] = _src.toStdString();
    for (auto& [name, value] : entry.items())
        if (name != "src")
            stamped[name] = std::move(value);
    _options.preferences->setString(QString::fromLatin1(key), QString::fromStdString(stamped.dump()));
}

void ReleaseService::_remove(const char* key) { _options.preferences->remove(QString::fromLatin1(key)); }

std::optional<Json> ReleaseService::_cached(const char* key) const {
    const std::optional<QString> text = _options.preferences->getString(QString::fromLatin1(key));
    if (!text)
        return std::nullopt;
    Json entry = parseOutsideJson(*text);
    if (!entry.is_object())
        return std::nullopt;
    const auto src = entry.find("src");
    // An entry from another source is ignored but not removed; it stays until something writes or
    // removes that key.
    if (src == entry.end() || !src->is_string() || src->get<std::string>() != _src.toStdString())
        return std::nullopt;
    return entry;
}

Json ReleaseService::_withLateFields(const Json& envelope) const { return _late.applyTo(envelope); }

// Rebuilds the whole entry from the held state, because several documents feed it and each write
// replaces the entry. Call it after the fields have changed. Values that are null are left out,
// which `_restore` reads back as null. The fields added after the loop replace members of the same
// name copied from the web configuration.
void ReleaseService::_cacheWebConfig() {
    Json entry = Json::object();
    if (_webConfig.is_object())
        for (const auto& [key, value] : _webConfig.items())
            entry[key] = value;
    if (!_late.builtins.is_null())
        entry["webBuiltins"] = _late.builtins;
    if (!_late.identityFallbackMs.is_null())
        entry["identityFallbackMs"] = _late.identityFallbackMs;
    if (!_late.prepStallMs.is_null())
        entry["prepStallMs"] = _late.prepStallMs;
    if (_demoSlowMs)
        entry["demoSlowMs"] = *_demoSlowMs;
    entry["speed"] = _speed.toCache();
    // After a speed document without this member the prefetch value stays held in memory but is
    // kept out of the entry.
    if (_watchPrefetch && !_speedOmitsWatchPrefetch)
        entry["watchPrefetch"] = _watchPrefetch->toJson();
    if (!_late.lateGateway.is_null())
        entry["lateGateway"] = _late.lateGateway;
    if (!_late.lateSource.is_null())
        entry["lateSource"] = _late.lateSource;
    _store(kWebConfigCache, std::move(entry));
}

void ReleaseService::applyMainDocument(const Json& document) {
    if (!document.is_object())
        throw JsonTypeError(QStringLiteral("the configuration document must be an object"));
    // The only step that can refuse the document, so it goes before any change.
    AppRelease release = AppRelease::parse(document, _options.platform, _options.windowsZip);
    // From here on the sections are applied one by one. The web configuration, prefetch and late
    // values must be in place before `_cacheWebConfig` writes them together.
    _appRelease = std::move(release);
    _watchPrefetch = _appRelease.watchPrefetch;
    // The late values come in a document of their own, so those already held are laid over the new
    // envelope; otherwise each main document would drop them.
    _webConfig = _withLateFields(webConfigEnvelope(document));
    _readAdRules(document);
    readAdWaitSection(document);
    _readAppWeb(document);
    const Json homeSites = memberOf(document, "homeSites");
    // An absent or null section is passed as no value rather than as a JSON null.
    readHomeSites(homeSitesPreferencesOf(*_options.preferences), _src,
                  homeSites.is_null() ? std::nullopt : std::optional<Json>(homeSites));
    readClipShare(memberOf(document, "clipShare"));
    _readSwitches(document, QStringLiteral("16"));
    _cacheWebConfig();
    // Only the "app" member is cached, wrapped in an object so that `AppRelease::parse` can read
    // the entry as it reads a document. Without the member the old entry is removed, so a restart
    // does not bring back a withdrawn release.
    const Json app = memberOf(document, "app");
    if (app.is_null())
        _remove(kReleaseCache);
    else
        _store(kReleaseCache, Json{{"app", app}});
}

void ReleaseService::_readAdRules(const Json& document) {
    // The cache follows the outcome: built-in rules need no entry, adopted ones are stored as
    // delivered, and an unchanged reading leaves the entry as it is.
    switch (readAdRulesSection(document)) {
    case SectionReading::builtIn:
        _remove(kAdRulesCache);
        break;
    case SectionReading::adopted:
        _store(kAdRulesCache, Json{{"appAdRules", memberOf(document, "appAdRules")}});
        break;
    case SectionReading::unchanged:
        break;
    }
}

void ReleaseService::_readAppWeb(const Json& document) {
    const AppWebReading reading = readAppWebSection(document, _options.platform, _options.appVersion);
    if (reading.reading == SectionReading::builtIn)
        _remove(kAppWebCache);
    else if (reading.reading == SectionReading::adopted)
        _store(kAppWebCache, Json{{"appWeb", memberOf(document, "appWeb")}});
    // Asked after every reading, including an unchanged one; the callback runs only when this
    // yields a record and a callback was given.
    if (const std::optional<Json> record = _appWebSeen.after(reading); record && _options.onAppWeb)
        _options.onAppWeb(*record);
}

void ReleaseService::_readSwitches(const Json& document, const QString& schema) {
    if (!document.is_object())
        return;
    // Documents 16, 28 and 52 all come through here, so the new sections are merged onto the held
    // values. The switches are then parsed from the merged result and the whole of it is cached.
    _switchValues = withSwitchSections(_switchValues, document, schema);
    _siteSwitches = SiteSwitches::parse(_switchValues);
    _store(kSwitchesCache, _switchValues);
}

void ReleaseService::_readSiteAdapt(const Json& document) {
    switch (readSiteAdaptSection(document, _siteAdapt)) {
    case SectionReading::builtIn:
        _remove(kSitesCache);
        break;
    case SectionReading::adopted:
        // `_restore` compares this schema mark and ignores an entry that carries another one.
        _store(kSitesCache, Json{{"schema", "89"}, {"appSites", memberOf(document, "appSites")}});
        break;
    case SectionReading::unchanged:
        break;
    }
}

bool ReleaseService::applySpeedDocument(const Json& document, const QByteArray& revisionHeader,
                                        std::optional<int> noted) {
    try {
        if (!document.is_object())
            return false;
        const auto version = document.find("configVersion");
        // The version must be a JSON integer: 2 passes, while 2.0 and "2" are refused. Its value
        // is not used here.
        if (version == document.end() || !version->is_number_integer())
            return false;
        // Parsed before any field changes, so a document that makes the parser throw leaves the
        // held policy in place and returns false.
        _speed = WebSpeedPolicy::parse(document);
        _speedOmitsWatchPrefetch = !document.contains("watchPrefetch");
        _speedOmitsWholeVideo = !document.contains("wholeVideo");
        const std::optional<int> delivered = _revision(revisionHeader);
        // The larger number wins: delivered 7 with noted 9 gives 9. With only one of them that one
        // is taken, and with neither the number held so far stays.
        if (delivered && noted)
            _notedRevision = std::max(*delivered, *noted);
        else if (delivered || noted)
            _notedRevision = delivered ? delivered : noted;
        _cacheWebConfig();
        return true;
    } catch (...) {
        return false;
    }
}

void ReleaseService::applyPresetsDocument(const Json& document, const std::optional<Json>& workers) {
    const std::optional<CaptionPresetMap> presets =
        document.is_object() ? normalizeCaptionPresets(memberOf(document, "captionPresets")) : std::nullopt;
    // Missing or unusable presets fall back to the built-in ones, not to those held before.
    _captionPresets = presets ? *presets : builtInCaptionPresets();

    const Json capture = memberOf(document, "mseCapture");
    const Json buffer = memberOf(document, "mseBuffer");
    // Only a failed worker-site fetch carries the held lists over.
    const Json lists = workers ? *workers : mseWorkerSitesOf(_mseCapture);
    Json merged = withMseWorkerSites(capture, lists);
    // The limit holds for any kept value, not only an object.
    if (compactJsonSize(merged) <= kMseCaptureMaxBytes)
        _mseCapture = std::move(merged);
    // Stores what is now held, so when the delivered capture was over the limit the earlier one is
    // written again.
    Json entry{{"mseCapture", _mseCapture}};
    // A faulty policy is neither held nor cached, so a restart cannot bring it back.
    const std::optional<MseBufferPolicy> policy = MseBufferPolicy::checked(buffer);
    _mseBuffer = policy.value_or(MseBufferPolicy{});
    // A policy that passes the check but has more than three members, say four, is in force for
    // this run and left out of the entry.
    if (policy && buffer.size() <= kMseBufferMaxMembers)
        entry["mseBuffer"] = buffer;
    _store(kMseCache, std::move(entry));
}

// Sends a document to its reader by schema number; an unknown number changes nothing. A section of
// the wrong shape is dropped and what was held or cached before it stays, except where a branch
// says otherwise.
void ReleaseService::applySectionDocument(const QString& schema, const Json& document) {
    if (schema == QLatin1String("89")) {
        _readSiteAdapt(document);
    } else if (schema == QLatin1String("25")) {
        // No worker-site document comes with this path, so the held worker lists are carried over.
        applyPresetsDocument(document, std::nullopt);
    } else if (schema == QLatin1String("51")) {
        const Json value = memberOf(document, "captionCapture");
        // Null is accepted and replaces the held value, so a document without the member clears
        // it. Another non-object or a value over the limit is ignored.
        if ((!value.is_null() && !value.is_object()) || compactJsonSize(value) > kCaptionCaptureMaxBytes)
            return;
        _captionCapture = value;
        _store(kCaptionCaptureCache, Json{{"captionCapture", value}});
    } else if (schema == QLatin1String("78")) {
        if (!document.is_object())
            return;
        const auto sites = document.find("webSites");
        // A document without "webSites" stores an empty list, which clears the earlier sites. A
        // member that yields no list leaves the cache untouched.
        const std::optional<Json> list =
            sites == document.end() ? std::optional<Json>(Json::array()) : metadataTrackSitesOf(*sites);
        if (list)
            _store(kMetadataTracksCache, Json{{"sites", *list}});
    } else if (schema == QLatin1String("28") || schema == QLatin1String("52")) {
        _readSwitches(document, schema);
    } else if (schema == QLatin1String("59")) {
        // The late values are replaced first, then laid over the web configuration, and then both
        // are cached.
        _late = LateRuntimeValues::of(document);
        _webConfig = _withLateFields(_webConfig);
        _cacheWebConfig();
    } else if (schema == QLatin1String("80")) {
        const Json slow = pathOf(document, {"runtime", "app", "demoSlowMs"});
        // Anything but an integer clears the held value here, while `_restore` refuses the whole
        // entry for it.
        _demoSlowMs = anyInteger(slow);
        _cacheWebConfig();
    }
}

void ReleaseService::_restore() {
    // Each entry in its own guard: a damaged one leaves its defaults and
    // never stops the rest or the boot.
    auto guarded = [](auto&& step) {
        try {
            step();
        } catch (...) {
        }
    };

    // Reads and checks everything into locals first. A refusal or an exception from a parser
    // therefore leaves all five fields as they were.
    guarded([this] {
        const std::optional<Json> entry = _cached(kWebConfigCache);
        if (!entry)
            return;
        LateRuntimeValues late;
        late.builtins = memberOf(*entry, "webBuiltins");
        late.identityFallbackMs = memberOf(*entry, "identityFallbackMs");
        late.prepStallMs = memberOf(*entry, "prepStallMs");
        late.lateGateway = memberOf(*entry, "lateGateway");
        late.lateSource = memberOf(*entry, "lateSource");
        // Null means the value was not cached and is fine; otherwise it must be an object holding
        // only numbers.
        if ((!late.lateGateway.is_null() && !isObjectOfNumbers(late.lateGateway)) ||
            (!late.lateSource.is_null() && !isObjectOfNumbers(late.lateSource)))
            refuse("late runtime values");
        const Json slow = memberOf(*entry, "demoSlowMs");
        const std::optional<qint64> slowMs = anyInteger(slow);
        // A member that is present but gave no integer is damage, unlike an absent one. The same
        // pattern guards "watchPrefetch" below.
        if (!slow.is_null() && !slowMs)
            refuse("demoSlowMs");
        const Json speed = memberOf(*entry, "speed");
        if (!speed.is_null() && !speed.is_object())
            refuse("speed");
        const Json prefetchValue = memberOf(*entry, "watchPrefetch");
        std::optional<AdaptivePrefetch> prefetch = AdaptivePrefetch::parse(prefetchValue);
        if (!prefetchValue.is_null() && !prefetch)
            refuse("watchPrefetch");
        WebSpeedPolicy policy = WebSpeedPolicy::parse(speed);
        // The entry is flat: the web configuration's members sit beside the late values, so both
        // are read from the same object and joined again.
        Json config = late.applyTo(webConfigEnvelope(*entry));
        // All checks passed: the entry applies whole.
        _late = std::move(late);
        _demoSlowMs = slowMs;
        _speed = std::move(policy);
        _watchPrefetch = std::move(prefetch);
        _webConfig = std::move(config);
    });
    guarded([this] {
        const std::optional<Json> entry = _cached(kSitesCache);
        if (!entry || memberOf(*entry, "schema") != Json("89"))
            return;
        const Json section = memberOf(*entry, "appSites");
        if (compactJsonSize(section) > kSiteAdaptMaxBytes)
            return;
        // An entry that is oversized or does not parse leaves the held policy alone.
        if (std::optional<SiteAdaptPolicy> policy = SiteAdaptPolicy::parse(section)) {
            _siteAdapt = std::move(*policy);
            _siteAdapt.applyAdListEdits();
        }
    });
    guarded([this] {
        // Looks first, so that nothing is removed from the preferences when the key is not there.
        if (_options.preferences->contains(QString::fromLatin1(kObsoleteProtectedCache)))
            _remove(kObsoleteProtectedCache);
    });
    guarded([this] {
        const std::optional<Json> entry = _cached(kAdRulesCache);
        if (!entry)
            return;
        std::optional<AdRules> rules = AdRules::parse(memberOf(*entry, "appAdRules"));
        // A present entry that does not parse sets empty rules, while a missing entry sets
        // nothing.
        setDeliveredAdRules(rules ? std::move(*rules) : AdRules());
    });
    guarded([this] {
        // The default goes in before the entry is read, so a missing entry or an exception from
        // the parser still leaves a defined policy.
        setDeliveredAppWeb(AppWebPolicy());
        const std::optional<Json> entry = _cached(kAppWebCache);
        if (!entry)
            return;
        std::optional<AppWebPolicy> policy =
            AppWebPolicy::parse(memberOf(*entry, "appWeb"), _options.platform, _options.appVersion);
        setDeliveredAppWeb(policy ? std::move(*policy) : AppWebPolicy());
    });
    // This section keeps its own storage, so it gets the preferences and the source instead of an
    // entry from `_cached`.
    guarded([this] { restoreHomeSites(homeSitesPreferencesOf(*_options.preferences), _src); });
    guarded([this] {
        const std::optional<Json> entry = _cached(kSwitchesCache);
        if (!entry)
            return;
        Json values = Json::object();
        for (const char* key : kSwitchKeys)
            if (const auto it = entry->find(key); it != entry->end())
                values[key] = *it;
        // Parsed before either field is assigned, so the raw values and the switches made from
        // them stay in step if the parser throws.
        SiteSwitches switches = SiteSwitches::parse(values);
        _switchValues = std::move(values);
        _siteSwitches = std::move(switches);
    });
    guarded([this] {
        const std::optional<Json> entry = _cached(kCaptionCaptureCache);
        if (!entry)
            return;
        const Json value = memberOf(*entry, "captionCapture");
        // The same test as on delivery, because the stored text may have changed since it was
        // written.
        if ((!value.is_null() && !value.is_object()) || compactJsonSize(value) > kCaptionCaptureMaxBytes)
            return;
        _captionCapture = value;
    });
    guarded([this] {
        const std::optional<Json> entry = _cached(kMseCache);
        if (!entry)
            return;
        const Json value = memberOf(*entry, "mseCapture");
        // An oversized capture is skipped without ending the step, so the buffer policy is still
        // restored.
        if (compactJsonSize(value) <= kMseCaptureMaxBytes)
            _mseCapture = value;
        _mseBuffer = MseBufferPolicy::parse(memberOf(*entry, "mseBuffer"));
    });
    guarded([this] {
        const std::optional<Json> entry = _cached(kReleaseCache);
        if (!entry)
            return;
        // A parser exception comes before the assignment and leaves the default release.
        _appRelease = AppRelease::parse(*entry, _options.platform, _options.windowsZip);
    });
}

}  // namespace orvelle
