#pragma once
// The delivered order of source steps per site group: which of the track,
// the page's source, the server, the media-source capture and real-time
// capture a page tries first. Data for page scripts; taken whole or not at
// all.

#include <nlohmann/json.hpp>

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace orvelle {

struct SourceChain {
    // Site group key and its order of 1 to 5 distinct steps, in the order of
    // the delivered document; empty for the empty chain.
    QList<std::pair<QString, QStringList>> orders;

    // The order of `group`; none when the chain has no entry for it.
    std::optional<QStringList> orderOf(const QString& group) const;

    // None for anything but a non-empty object whose every key is a site
    // group ("youtube", "x", "bilibili", "web", "youtube_embed",
    // "protected-vod") holding exactly {"order": [...]} with 1 to 5 distinct
    // steps among "track", "source", "server", "mse", "realtime".
    static std::optional<SourceChain> parse(const nlohmann::ordered_json& value);

    friend bool operator==(const SourceChain&, const SourceChain&) = default;
};

}  // namespace orvelle
