/*
 * Asks a temporary libmpv player for its option and property names and answers lookups from the
 * two sets. The first lookup or readMpvNamesAhead starts the reading, and later calls share its
 * result.
 */
#include "app/extraction/mpv_options.h"

#include <mpv/client.h>

#include <QSet>

#include <memory>
#include <optional>
#include <thread>

namespace orvelle {

namespace {

std::optional<QSet<QString>> readNames(mpv_handle* probe, const char* list) {
    mpv_node node{};
    if (mpv_get_property(probe, list, MPV_FORMAT_NODE, &node) < 0)
        return std::nullopt;
    QSet<QString> names;
    if (node.format == MPV_FORMAT_NODE_ARRAY && node.u.list) {
        for (int i = 0; i < node.u.list->num; ++i) {
            const mpv_node& item = node.u.list->values[i];
            if (item.format == MPV_FORMAT_STRING && item.u.string)
                names.insert(QString::fromUtf8(item.u.string));
        }
    }
    // The names were copied into the set, so the node's memory can go.
    mpv_free_node_contents(&node);
    // An empty set would make every name unknown, so it is reported as a failed read.
    if (names.isEmpty())
        return std::nullopt;
    return names;
}

struct KnownNames {
    std::optional<QSet<QString>> options;
    std::optional<QSet<QString>> properties;
};

KnownNames readKnownNames() {
    mpv_handle* probe = mpv_create();
    if (!probe)
        return {};
    // Ends the probe on each return below, after both lists have been read.
    const std::unique_ptr<mpv_handle, void (*)(mpv_handle*)> owned(probe, &mpv_terminate_destroy);
    for (const char* quiet : {"config", "terminal", "video", "audio"})
        mpv_set_option_string(probe, quiet, "no");
    if (mpv_initialize(probe) < 0)
        return {};
    return {readNames(probe, "options"), readNames(probe, "property-list")};
}

const KnownNames& knownNames() {
    // Initialised once even across threads: a lookup that arrives while the early reading runs
    // waits for it and starts no second probe.
    static const KnownNames known = readKnownNames();
    return known;
}

}  // namespace

bool mpvKnowsOption(const QString& name) {
    const auto& known = knownNames().options;
    return !known || known->contains(name);
}

void readMpvNamesAhead() {
    std::thread([] { knownNames(); }).detach();
}

bool mpvKnowsProperty(const QString& name) {
    const auto& known = knownNames().properties;
    return !known || known->contains(name.section(QLatin1Char('/'), 0, 0));
}

}  // namespace orvelle
