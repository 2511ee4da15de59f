#include "app/shell/shell_pages.h"

#include "app/core/base/task_scope.h"
#include "app/shell/desktop_about.h"
#include "app/shell/desktop_library.h"
#include "app/shell/desktop_shortcuts.h"
#include "app/shell/settings_page.h"

#include <QPointer>
#include <QQuickItem>

namespace orvelle {

// A page stays up until it is closed or the view it stands over goes, and
// its showing ends with it; the owner going only stops awaiting it.
PageOpener shellPage(ScreenServices& services, const QString& name, TaskScope& owner) {
    ScreenServices* s = &services;
    TaskScope* o = &owner;
    if (name == QLatin1String(kAboutPage))
        return
            [s, o](QQuickItem* context) { o->start(o->guard(showDesktopAbout(context, *s)), "about page"); };
    if (name == QLatin1String(kSettingsPage))
        return [s, o](QQuickItem* context) {
            o->start(o->guard(showDesktopSettings(context, *s)), "settings page");
        };
    if (name == QLatin1String(kShortcutsPage))
        return
            [o](QQuickItem* context) { o->start(o->guard(showDesktopShortcuts(context)), "shortcuts page"); };
    if (name == QLatin1String(kAccountPage)) {
        return [s, o](QQuickItem* context) {
            o->start(o->guard([](QPointer<QQuickItem> context, ScreenServices& services) -> QCoro::Task<> {
                if (!context)
                    co_return;
                auto opening = openDesktopAccount(context, services);
                co_await std::move(opening);
            }(context, *s)),
                     "account page");
        };
    }
    return {};
}

}  // namespace orvelle
