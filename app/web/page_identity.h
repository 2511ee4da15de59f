#pragma once
// Media ids of videos that play from a web page: a page id when the page's
// declared duration agrees with the video (its canonical address and the
// duration name the media), else a viewing id made from a random key that
// lives for one viewing.

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace orvelle {

// "private-page:page-identity-v1:sha256:" and 64 hex digits; nothing when
// the address has no canonical form or the duration is not a finite number
// above 0. The duration enters in whole seconds, halves away from zero.
std::optional<QString> pageMediaId(const QUrl& pageUrl, double durationSeconds);

// "private-page:page-view-v1:sha256:" and 64 hex digits.
QString viewingPageMediaId(const QString& viewingKey);

// 8 bytes of the system's secure generator as 16 lower-case hex digits.
QString newViewingKey();

// Whether a declared duration lies within `toleranceSeconds` of the video's
// duration; never for a video duration that is not a finite number above 0.
bool pageDurationConfirmed(const QList<double>& declaredSeconds, double videoSeconds, double toleranceSeconds);

}  // namespace orvelle
