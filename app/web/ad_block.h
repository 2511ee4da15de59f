#pragma once
// The two host lists of the ad features (advertising networks, and strict
// sites), each the built-in list edited by the delivered site adaptation
// policy, and the registrable domain of a host.
//
// The lists are data for page scripts. Nothing here matches hosts against
// them; a matcher that needs one compares host labels (the entry itself or a
// dot-suffix of it) and never turns an entry into a pattern.

#include <QString>
#include <QStringList>

#include <string_view>

namespace orvelle {

// The built-in ad-network list (89 hosts) and strict-site list (27 domains).
const QStringList& builtInAdHosts();
const QStringList& builtInStrictSites();

// The current lists of the process; the built-in lists until the first
// application. Each is replaced whole, never edited in place.
QStringList adHostList();
QStringList strictSiteList();

// `base` without the removals, in base order, then every addition that is
// neither in `base` nor among the removals, in order, each once.
QStringList editedHostList(const QStringList& base, const QStringList& additions,
                           const QStringList& removals);

// Both lists become the built-in list with these edits. Edits always start
// from the built-in lists, so each application replaces the previous one.
void applyDeliveredAdLists(const QStringList& adHostAdditions, const QStringList& adHostRemovals,
                           const QStringList& strictSiteAdditions, const QStringList& strictSiteRemovals);

// A host of the lists: at most 253 characters, two or more labels of 1 to 63
// lower-case letters, digits and inner hyphens; no wildcard, nothing after
// the last label.
bool isListHost(std::string_view host);

// The lower-cased host reduced to its last two labels, or its last three
// when the last two are a known two-level public suffix ("a.b.co.uk" gives
// "b.co.uk"); a text of one or two labels comes back whole.
QString registrableDomain(const QString& host);

}  // namespace orvelle
