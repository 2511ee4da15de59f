/*
 * Holds the delivered set of hosts where ad waiting is off and reads it from the main document. A
 * section is either accepted whole or yields no hosts at all. Whatever the outcome, an object
 * document replaces the previous set, so an old exemption does not outlive the delivery that
 * carried it.
 */
#include "app/web/ad_wait_policy.h"

#include "app/web/web_config.h"

#include <QSet>

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kHostMaxChars = 253;

QStringList& current() {
    static QStringList hosts;
    return hosts;
}

}  // namespace

// The front character is tested for "*" because isSiteHost alone would accept a wildcard; the
// empty test before it guards front().
bool isAdWaitHost(std::string_view host) {
    // isSiteHost is the same rule with an optional wildcard in front.
    return host.size() <= kHostMaxChars && !host.empty() && host.front() != '*' && isSiteHost(host);
}

std::optional<QStringList> parseAdWaitOffHosts(const Json& value) {
    if (!value.is_object() || compactJsonSize(value) > kAdWaitMaxBytes)
        return std::nullopt;
    // An empty object passes this loop and is refused below for lacking "offHosts".
    for (const auto& [key, item] : value.items()) {
        if (key != "offHosts")
            return std::nullopt;
    }
    const auto list = value.find("offHosts");
    if (list == value.end() || !list->is_array() || list->size() > kAdWaitOffHostsMax)
        return std::nullopt;
    QStringList hosts;
    QSet<QString> seen;
    for (const Json& item : *list) {
        if (!item.is_string())
            return std::nullopt;
        const std::string& text = item.get_ref<const std::string&>();
        if (!isAdWaitHost(text))
            return std::nullopt;
        const QString host = QString::fromStdString(text);
        if (seen.contains(host))
            return std::nullopt;
        seen.insert(host);
        hosts.append(host);
    }
    return hosts;
}

QStringList adWaitOffHosts() {
    return current();
}

void setAdWaitOffHosts(QStringList hosts) {
    current() = std::move(hosts);
}

void readAdWaitSection(const Json& document) {
    if (!document.is_object())
        return;
    const auto section = document.find("appAdWait");
    std::optional<QStringList> hosts;
    if (section != document.end())
        hosts = parseAdWaitOffHosts(*section);
    // An absent section and an invalid one both end here as the empty set, so a bad delivery
    // clears the hosts instead of keeping the former ones.
    setAdWaitOffHosts(hosts ? std::move(*hosts) : QStringList());
}

}  // namespace orvelle
