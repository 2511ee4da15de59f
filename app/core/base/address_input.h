#pragma once
// Whether text typed where an address is expected names a site or is a
// search. Shared by the settings store and the site input of the home sites,
// which sit on either side of the web policies.

#include <QString>

#include <functional>

namespace orvelle {

// True for a scheme and "://", a dotted name with a port, a numeric last
// label or a last label that `isKnownTopLevelDomain` accepts, "localhost…"
// and a dotted IPv4 start; false for text with a blank and anything else.
bool addressInputIsUrl(const QString& text, const std::function<bool(const QString&)>& isKnownTopLevelDomain);

}  // namespace orvelle
