#include "app/shell/shell_pages.h"

#include "app/core/base/async.h"
#include "app/shell/desktop_about.h"
#include "app/shell/desktop_library.h"
#include "app/shell/desktop_shortcuts.h"
#include "app/shell/settings_page.h"

#include <QPointer>
#include <QQuickItem>

namespace orvelle {

PageOpener shellPage(ScreenServices& services, const QString& name) {
    ScreenServices* s = &services;
    if (name == QLatin1String(kAboutPage))
        return [s](QQuickItem* context) { spawn(showDesktopAbout(context, *s), "about page"); };
    if (name == QLatin1String(kSettingsPage))
        return [s](QQuickItem* context) { spawn(showDesktopSettings(context, *s), "settings page"); };
    if (name == QLatin1String(kShortcutsPage))
        return [](QQuickItem* context) { spawn(showDesktopShortcuts(context), "shortcuts page"); };
    if (name == QLatin1String(kAccountPage)) {
        return [s](QQuickItem* context) {
            spawn(
                [](QPointer<QQuickItem> context, ScreenServices& services) -> QCoro::Task<> {
                    if (!context)
                        co_return;
                    auto opening = openDesktopAccount(context, services);
                    co_await std::move(opening);
                }(context, *s),
                "account page");
        };
    }
    return {};
}

}  // namespace orvelle
