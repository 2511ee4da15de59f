#pragma once
// The update actions other views call: the user's own update check (the
// menu, About, the settings page), the optional-update dialog and the start
// of a download, which opens the release's download page in the browser.
//
//     spawn(checkForUpdate(view, services), "update check");
//
// Every task checks after each wait that the view it was started from and
// the services it reads are still there; a view gone meanwhile ends it.

#include "app/core/app_release.h"

#include <qcorotask.h>

#include <QString>

#include <optional>

class QQuickItem;

namespace orvelle {

class ReleaseService;
class ScreenServices;

// The version every update notice names: the version the service demanded,
// else the platform release's latest, else "".
QString updateTargetVersion(const ReleaseService& release);

// The release notes for `locale`: its own, else "en", else the first; none
// without notes. ("zh-CN" does not fall back to "zh".)
std::optional<QString> releaseNotesFor(const ReleaseTextMap& notes, const QString& locale);

// Refreshes the configuration now (the automatic optional prompt held back
// meanwhile), then tells the result: "up to date" in the snack bar, the
// optional-update dialog, nothing when an update is required (the release
// gate shows its page), or the check's failure in the snack bar.
QCoro::Task<> checkForUpdate(QQuickItem* context, ScreenServices& services);

// The optional-update dialog; "update now" starts the download.
QCoro::Task<> showOptionalUpdate(QQuickItem* context, ScreenServices& services);

// Records the download's start and opens the release's download page (the
// service site's root page when there is no platform release).
// `failureCode`: started from a failure notice for that code.
QCoro::Task<> startUpdate(ScreenServices& services, bool required,
                          std::optional<QString> failureCode = std::nullopt);

}  // namespace orvelle
