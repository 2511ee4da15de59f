/*
 * Reads the delivered source order of each site group into a SourceChain and looks an order up by
 * group. Any unknown group, unknown step or repeated step makes the whole chain empty, so no
 * partial chain reaches a caller.
 */
#include "app/web/source_chain.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 6> kGroups = {"youtube", "x", "bilibili", "web", "youtube_embed",
                                                     "protected-vod"};
constexpr std::array<std::string_view, 5> kSteps = {"track", "source", "server", "mse", "realtime"};
// Matches the number of known steps; as steps must also be distinct, a longer list could not be
// valid.
constexpr std::size_t kMaxSteps = 5;

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view text) {
    return std::find(names.begin(), names.end(), text) != names.end();
}

std::optional<QStringList> orderOfEntry(const Json& entry) {
    // Exactly one member, together with the lookup of "order" below, rules out any extra key.
    if (!entry.is_object() || entry.size() != 1)
        return std::nullopt;
    const auto order = entry.find("order");
    if (order == entry.end() || !order->is_array() || order->empty() || order->size() > kMaxSteps)
        return std::nullopt;
    QStringList steps;
    for (const Json& item : *order) {
        if (!item.is_string() || !among(kSteps, item.get_ref<const std::string&>()))
            return std::nullopt;
        const QString step = QString::fromStdString(item.get<std::string>());
        // A repeat such as track, server, track rejects the entry instead of being dropped.
        if (steps.contains(step))
            return std::nullopt;
        steps.append(step);
    }
    return steps;
}

}  // namespace

std::optional<QStringList> SourceChain::orderOf(const QString& group) const {
    for (const auto& [key, order] : orders)
        if (key == group)
            return order;
    return std::nullopt;
}

std::optional<SourceChain> SourceChain::parse(const Json& value) {
    // An empty object is malformed, not an empty chain.
    if (!value.is_object() || value.empty())
        return std::nullopt;
    SourceChain chain;
    for (const auto& [key, entry] : value.items()) {
        if (!among(kGroups, key))
            return std::nullopt;
        std::optional<QStringList> order = orderOfEntry(entry);
        if (!order)
            return std::nullopt;
        chain.orders.append({QString::fromStdString(key), std::move(*order)});
    }
    return chain;
}

}  // namespace orvelle
