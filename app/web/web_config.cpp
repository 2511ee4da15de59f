/*
 * Cuts, filters and merges JSON configuration sections, building new values and leaving the inputs
 * as they were. webConfigEnvelope takes the accepted sections out of a main document;
 * LateRuntimeValues::of gathers values from a second document, and applyTo lays them over the
 * envelope through withWebBuiltins and withLateRuntime. An empty envelope means "rejected" and
 * passes through both merges still empty. The site-list functions stand apart from that path and
 * check their items one by one.
 */
#include "app/web/web_config.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QStringDecoder>

#include <array>
#include <cstdint>
#include <limits>
#include <unordered_set>

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

// The envelope's sections follow this order, since ordered_json keeps insertion order.
constexpr std::array<const char*, 5> kEnvelopeKeys = {"webSites", "webGeneric", "webCaptions", "mediaTiming",
                                                      "runtime"};
constexpr std::array<const char*, 4> kLateAppKeys = {"identityFallbackMs", "prepStallMs", "gatewayBlockKiB",
                                                     "refusalPauseMs"};
constexpr std::array<const char*, 2> kLateSourceKeys = {"fragmentCursor", "fragmentJumpMs"};
constexpr std::size_t kHostMaxChars = 253;

// The member `key` of an object, or nullptr (for a non-object, a missing key
// and JSON null alike).
const Json* member(const Json& object, const char* key) {
    // The returned pointer refers into `object`, so it must not outlive it or be used after the
    // object changes.
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

bool isObject(const Json* value) {
    return value && value->is_object();
}

// A query piece's name, decoded as a query component, is exactly "schema".
// A name whose escapes are not UTF-8 is not.
bool namedSchema(const QByteArray& piece) {
    // A piece without "=" is all name. Escapes count as the characters they stand for:
    // "s%63hema=3" is named "schema" too.
    const qsizetype eq = piece.indexOf('=');
    QByteArray name = eq < 0 ? piece : piece.left(eq);
    // Plus signs become spaces before percent-decoding, so that an escaped plus ("%2B") stays a
    // plus.
    name.replace('+', ' ');
    const QByteArray decoded = QByteArray::fromPercentEncoding(name);
    // Stateless makes a sequence cut off at the end count as an error instead of being held for a
    // next call. The decoding runs when its result is turned into the QString, so hasError must be
    // asked after that.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(decoded);
    if (utf8.hasError())
        return false;
    return text == QLatin1String("schema");
}

bool inEnvelopeVersionRange(const Json& value) {
    // is_number_integer is also true for unsigned values, so these are tested first; a value above
    // the int64 range would otherwise be converted to a signed number. Floating-point numbers such
    // as 16.0 fail both tests.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() >= 1 &&
               value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int32_t>::max());
    if (value.is_number_integer())
        return value.get<std::int64_t>() >= 1 &&
               value.get<std::int64_t>() <= std::int64_t(std::numeric_limits<std::int32_t>::max());
    return false;
}

bool isLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Merges one late group. Returns whether the merged group is kept.
template <std::size_t N>
bool mergeGroup(const Json* existing, const std::array<const char*, N>& lateKeys, const Json& lateValues,
                Json& merged) {
    // Starts from the existing group without its late keys, then adds the late values that are
    // numbers. {"x":1,"prepStallMs":900} with a late prepStallMs of 700 gives
    // {"x":1,"prepStallMs":700}; with none, or with a text, it gives {"x":1}.
    merged = Json::object();
    if (existing) {
        for (const auto& [key, value] : existing->items()) {
            bool late = false;
            for (const char* k : lateKeys)
                late = late || key == k;
            if (!late)
                merged[key] = value;
        }
    }
    for (const char* key : lateKeys) {
        const Json* value = member(lateValues, key);
        if (value && value->is_number())
            merged[key] = *value;
    }
    // An existing group is kept even when dropping the late keys empties it; a group that did not
    // exist is created only if a late number was found.
    return existing != nullptr || !merged.empty();
}

}  // namespace

std::size_t compactJsonSize(const Json& value) {
    // Strings that came through the parser are valid UTF-8; anything else is
    // measured with its replacement characters rather than thrown on.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        // The lead byte alone decides the step; continuation bytes are not checked. Four-byte
        // sequences lie outside the basic plane and take a surrogate pair, so "a" plus one such
        // character is 5 bytes but 3 units.
        const auto c = static_cast<unsigned char>(utf8[i]);
        std::size_t len = 1;
        if (c >= 0xF0 && c < 0xF8)
            len = 4;
        else if (c >= 0xE0)
            len = c < 0xF0 ? 3 : 1;
        else if (c >= 0xC0)
            len = 2;
        // A sequence cut off by the end of the text is counted byte by byte: the two bytes E2 82
        // give 2. This also keeps `i` from passing the end.
        if (i + len > utf8.size())
            len = 1;
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

bool isSiteHost(std::string_view host) {
    std::size_t i = 0;
    // The wildcard is skipped without counting as a label, so "*.example.com" matches and "*.com"
    // does not.
    if (host.size() >= 2 && host[0] == '*' && host[1] == '.')
        i = 2;
    // Every label but the last: 1 to 63 of [a-z0-9-], no hyphen at either
    // end. The last: a letter, then up to 62 of [a-z0-9-].
    std::size_t labels = 0;
    while (true) {
        const std::size_t start = i;
        while (i < host.size() && isLabelChar(host[i]))
            ++i;
        const std::size_t length = i - start;
        // An empty label covers the empty text, a leading or trailing dot and two dots in a row.
        if (length == 0 || length > 63)
            return false;
        if (i == host.size()) {
            const char first = host[start];
            return labels >= 1 && first >= 'a' && first <= 'z';
        }
        // An upper-case letter, a line break or any other foreign character ends the label scan
        // and fails here.
        if (host[i] != '.')
            return false;
        if (host[start] == '-' || host[i - 1] == '-')
            return false;
        ++labels;
        ++i;
    }
}

QUrl webConfigUri(const QUrl& source, const QString& schema) {
    // The query is split in its encoded form, so an escaped "&" inside a value does not separate
    // pieces and the pieces that stay keep their escapes. "a=1&schema=3&b=2" becomes
    // "a=1&b=2&schema=16" for schema "16".
    const QByteArray query = source.query(QUrl::FullyEncoded).toUtf8();
    QByteArrayList pieces;
    // Splitting an empty query would give one empty piece and so a stray "&" before "schema=".
    if (!query.isEmpty()) {
        for (const QByteArray& piece : query.split('&')) {
            if (!namedSchema(piece))
                pieces.append(piece);
        }
    }
    pieces.append("schema=" + QUrl::toPercentEncoding(schema));
    QUrl result = source;
    result.setQuery(QString::fromUtf8(pieces.join('&')), QUrl::TolerantMode);
    return result;
}

Json webConfigEnvelope(const Json& document) {
    const Json* version = member(document, "configVersion");
    // Past this check `document` is known to be an object, because member returns nullptr for
    // anything else; the find below relies on it.
    if (!version || !inEnvelopeVersionRange(*version))
        return Json::object();
    Json envelope = Json::object();
    envelope["configVersion"] = *version;
    for (const char* key : kEnvelopeKeys) {
        // Uses find rather than member so that a section delivered as null stays in the envelope
        // as null. withLateRuntime treats a null "runtime" differently from a missing one.
        const auto it = document.find(key);
        if (it != document.end())
            envelope[key] = *it;
    }
    // An envelope over the cap is dropped whole, not trimmed; one of exactly the cap's size
    // passes.
    if (compactJsonSize(envelope) > kWebConfigEnvelopeMaxBytes)
        return Json::object();
    return envelope;
}

Json withWebBuiltins(const Json& config, const Json& builtins) {
    if (!config.is_object() || config.empty())
        return config;
    // The config's own "builtins" is left out even when no replacement is given, and a
    // "webGeneric" that is not an object is dropped entirely.
    Json generic = Json::object();
    if (const Json* old = member(config, "webGeneric"); isObject(old)) {
        for (const auto& [key, value] : old->items()) {
            if (key != "builtins")
                generic[key] = value;
        }
    }
    if (builtins.is_object())
        generic["builtins"] = builtins;
    Json result = Json::object();
    for (const auto& [key, value] : config.items()) {
        if (key != "webGeneric")
            result[key] = value;
    }
    // A "webGeneric" that held nothing but "builtins" disappears when there are no new ones. When
    // kept, it moves to the end of the key order.
    if (!generic.empty())
        result["webGeneric"] = std::move(generic);
    return result;
}

Json withLateRuntime(const Json& config, const Json& identityFallback, const Json& lateGateway,
                     const Json& prepStall, const Json& lateSource) {
    if (!config.is_object() || config.empty())
        return config;
    // A present "runtime", "app" or "source" that is not an object (null
    // included) is delivered data of a shape we do not know: leave it alone.
    const auto present = [](const Json& object, const char* key) -> const Json* {
        // Unlike member, this returns a pointer for a null value, which the shape checks below
        // then refuse.
        const auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    };
    const Json* runtime = present(config, "runtime");
    if (runtime && !runtime->is_object())
        return config;

    // Values of any type but null are collected here; mergeGroup later lets only the numbers
    // through.
    Json lateApp = Json::object();
    if (!identityFallback.is_null())
        lateApp["identityFallbackMs"] = identityFallback;
    if (!prepStall.is_null())
        lateApp["prepStallMs"] = prepStall;
    if (lateGateway.is_object()) {
        for (const char* key : {"gatewayBlockKiB", "refusalPauseMs"}) {
            if (const Json* v = member(lateGateway, key))
                lateApp[key] = *v;
        }
    }
    Json lateSourceGroup = Json::object();
    if (lateSource.is_object()) {
        for (const char* key : kLateSourceKeys) {
            if (const Json* v = member(lateSource, key))
                lateSourceGroup[key] = *v;
        }
    }

    const Json* app = runtime ? present(*runtime, "app") : nullptr;
    const Json* source = runtime ? present(*runtime, "source") : nullptr;
    // Both groups are checked before either is merged, so one of an unknown shape leaves the whole
    // config as it was.
    if ((app && !app->is_object()) || (source && !source->is_object()))
        return config;

    Json mergedApp;
    Json mergedSource;
    const bool keepApp = mergeGroup(app, kLateAppKeys, lateApp, mergedApp);
    const bool keepSource = mergeGroup(source, kLateSourceKeys, lateSourceGroup, mergedSource);
    // Without this a config that has no "runtime" would gain an empty one.
    if (!runtime && !keepApp && !keepSource)
        return config;

    // Other runtime keys are carried over. `app` and `source` point into `config`, which stays
    // unmodified while the new section is built.
    Json newRuntime = Json::object();
    if (runtime) {
        for (const auto& [key, value] : runtime->items()) {
            if (key != "app" && key != "source")
                newRuntime[key] = value;
        }
    }
    if (keepApp)
        newRuntime["app"] = std::move(mergedApp);
    if (keepSource)
        newRuntime["source"] = std::move(mergedSource);
    Json result = config;
    result["runtime"] = std::move(newRuntime);
    return result;
}

std::optional<Json> metadataTrackSitesOf(const Json& webSites) {
    if (!webSites.is_array())
        return std::nullopt;
    Json sites = Json::array();
    // The views refer to the strings inside `webSites`, which outlives this set. Views of the
    // strings in `sites` could dangle when the array grows.
    std::unordered_set<std::string_view> taken;
    for (const Json& item : webSites) {
        // The cap counts accepted entries, so skipped items do not use it up.
        if (sites.size() >= kMetadataTrackSitesMax)
            break;
        const Json* host = member(item, "host");
        if (!host || !host->is_string())
            continue;
        // Insertion into `taken` comes last in the check, so just valid hosts are recorded. The
        // first entry of a host wins: a later duplicate cannot add "metadataTracks".
        const std::string& text = host->get_ref<const std::string&>();
        // Site hosts are ASCII, so bytes and characters agree on every host
        // that can match.
        if (text.size() > kHostMaxChars || !isSiteHost(text) || !taken.insert(text).second)
            continue;
        Json entry = Json::object();
        entry["host"] = text;
        // A 1 or the text "true" does not set the flag; the site is still listed without it.
        if (const Json* flag = member(item, "metadataTracks");
            flag && flag->is_boolean() && flag->get<bool>())
            entry["metadataTracks"] = true;
        sites.push_back(std::move(entry));
    }
    return sites;
}

Json mseWorkerSitesOf(const Json& mseCapture) {
    Json lists = Json::object();
    if (!mseCapture.is_object())
        return lists;
    for (const char* key : {"workerSites", "blobWorkerSites"}) {
        const Json* list = member(mseCapture, key);
        // A list that is too long is left out whole, not shortened, and one bad item likewise
        // discards its list. The other list is judged on its own.
        if (!list || !list->is_array() || list->size() > kMseWorkerSitesMax)
            continue;
        bool valid = true;
        for (const Json& item : *list) {
            if (!item.is_string()) {
                valid = false;
                break;
            }
            // Just the length is checked, in the units QString counts; the texts need not pass
            // isSiteHost.
            const std::size_t length = utf16Length(item.get_ref<const std::string&>());
            if (length < 1 || length > kHostMaxChars) {
                valid = false;
                break;
            }
        }
        // An empty list is valid and kept, so withMseWorkerSites can replace a filled list with
        // it.
        if (valid)
            lists[key] = *list;
    }
    return lists;
}

Json withMseWorkerSites(const Json& mseCapture, const Json& lists) {
    if (!lists.is_object() || lists.empty())
        return mseCapture;
    if (!mseCapture.is_null() && !mseCapture.is_object())
        return mseCapture;
    // A null capture value becomes a new object holding the lists. Each list replaces the one
    // under the same key as a whole; the items are not combined.
    Json result = mseCapture.is_object() ? mseCapture : Json::object();
    for (const auto& [key, value] : lists.items())
        result[key] = value;
    return result;
}

LateRuntimeValues LateRuntimeValues::of(const Json& document) {
    LateRuntimeValues late;
    if (const Json* generic = member(document, "webGeneric"); isObject(generic)) {
        // Taken whatever its type; withWebBuiltins later ignores it unless it is an object.
        if (const Json* builtins = member(*generic, "builtins"))
            late.builtins = *builtins;
    }
    const Json* runtime = member(document, "runtime");
    const Json* app = isObject(runtime) ? member(*runtime, "app") : nullptr;
    const Json* source = isObject(runtime) ? member(*runtime, "source") : nullptr;
    if (isObject(app)) {
        if (const Json* v = member(*app, "identityFallbackMs"))
            late.identityFallbackMs = *v;
        if (const Json* v = member(*app, "prepStallMs"))
            late.prepStallMs = *v;
        // An "app" object without usable numbers leaves an empty object here, not null.
        // withLateRuntime handles the two alike, but operator== tells them apart.
        late.lateGateway = Json::object();
        for (const char* key : {"gatewayBlockKiB", "refusalPauseMs"}) {
            if (const Json* v = member(*app, key); v && v->is_number())
                late.lateGateway[key] = *v;
        }
    }
    if (isObject(source)) {
        late.lateSource = Json::object();
        for (const char* key : kLateSourceKeys) {
            if (const Json* v = member(*source, key); v && v->is_number())
                late.lateSource[key] = *v;
        }
    }
    return late;
}

Json LateRuntimeValues::applyTo(const Json& envelope) const {
    // The two merges touch separate sections, "webGeneric" and "runtime".
    return withLateRuntime(withWebBuiltins(envelope, builtins), identityFallbackMs, lateGateway, prepStallMs,
                           lateSource);
}

}  // namespace orvelle
