#pragma once
// The small pure functions around the client configuration documents: the
// address of one document, the web configuration envelope cut out of the main
// document (the map every RuntimePolicy is built from), the merging of the
// late runtime values and the web built-ins into it, and the two site lists
// that arrive in documents of their own.
//
// Everything here reads outside input. Nothing throws for malformed JSON and
// no argument is ever changed: a value of the wrong type counts as absent,
// and JSON null stands for "none".

#include <nlohmann/json.hpp>

#include <QString>
#include <QUrl>

#include <optional>
#include <string_view>

namespace orvelle {

// The envelope's size cap, on its compact UTF-8 JSON encoding.
inline constexpr std::size_t kWebConfigEnvelopeMaxBytes = 131072;
// At most this many metadata-track sites are taken.
inline constexpr std::size_t kMetadataTrackSitesMax = 512;
// Each MSE worker-site list holds at most this many texts.
inline constexpr std::size_t kMseWorkerSitesMax = 16;

// The address of the configuration document `schema`: `source` with every
// query piece named "schema" removed and "schema=<schema>" appended.
QUrl webConfigUri(const QUrl& source, const QString& schema = QStringLiteral("16"));

// The envelope of a main document, or the empty object when the document has
// no valid "configVersion" or the envelope would pass the size cap.
nlohmann::ordered_json webConfigEnvelope(const nlohmann::ordered_json& document);

// `config` with `builtins` (when an object) under "webGeneric"."builtins".
nlohmann::ordered_json withWebBuiltins(const nlohmann::ordered_json& config,
                                       const nlohmann::ordered_json& builtins);

// `config` with the six late runtime values merged into its "runtime" section.
// The late keys come only from the late values: what the main document carries
// under them is dropped. `lateGateway` may hold "gatewayBlockKiB" and
// "refusalPauseMs", `lateSource` "fragmentCursor" and "fragmentJumpMs".
nlohmann::ordered_json withLateRuntime(const nlohmann::ordered_json& config,
                                       const nlohmann::ordered_json& identityFallback,
                                       const nlohmann::ordered_json& lateGateway,
                                       const nlohmann::ordered_json& prepStall,
                                       const nlohmann::ordered_json& lateSource);

// The metadata-track site entries of a "webSites" value: {"host"} plus
// "metadataTracks": true where the entry said exactly that. None when the
// value is not a list.
std::optional<nlohmann::ordered_json> metadataTrackSitesOf(const nlohmann::ordered_json& webSites);

// The valid "workerSites" and "blobWorkerSites" lists of an "mseCapture"
// value (possibly the empty object).
nlohmann::ordered_json mseWorkerSitesOf(const nlohmann::ordered_json& mseCapture);

// `mseCapture` with the worker-site lists laid over it.
nlohmann::ordered_json withMseWorkerSites(const nlohmann::ordered_json& mseCapture,
                                          const nlohmann::ordered_json& lists);

// The late values of the late document ("59"), each null when absent.
struct LateRuntimeValues {
    // "webGeneric"."builtins", handed on unchanged.
    nlohmann::ordered_json builtins;
    // "runtime"."app"."identityFallbackMs" and "prepStallMs", as delivered.
    nlohmann::ordered_json identityFallbackMs;
    nlohmann::ordered_json prepStallMs;
    // The numeric "gatewayBlockKiB" and "refusalPauseMs" of "runtime"."app";
    // null when that group is not an object.
    nlohmann::ordered_json lateGateway;
    // The numeric "fragmentCursor" and "fragmentJumpMs" of "runtime"."source";
    // null when that group is not an object.
    nlohmann::ordered_json lateSource;

    static LateRuntimeValues of(const nlohmann::ordered_json& document);

    // withLateRuntime(withWebBuiltins(envelope, builtins), ...): the map the
    // runtime policies are built from.
    nlohmann::ordered_json applyTo(const nlohmann::ordered_json& envelope) const;

    bool operator==(const LateRuntimeValues&) const = default;
};

// Whether `host` is a lower-case site host: an optional "*." wildcard, at
// least two labels, a last label that begins with a letter. Nothing but the
// whole text matches (a trailing line break fails). Linear in the length.
bool isSiteHost(std::string_view host);

// The size of `value`'s compact JSON encoding in UTF-8 bytes, the measure of
// every section size cap.
std::size_t compactJsonSize(const nlohmann::ordered_json& value);

// What reading one delivered section did to the value it feeds, so that the
// configuration service knows whether to cache the section, drop its cache or
// leave both alone.
enum class SectionReading {
    builtIn,    // absent: the built-in value is current again
    adopted,    // valid: the delivered value is current
    unchanged,  // invalid: the current value stays
};

// The length of UTF-8 text in UTF-16 code units (the length of the same text
// as a QString); stray bytes count one each.
std::size_t utf16Length(std::string_view utf8);

}  // namespace orvelle
