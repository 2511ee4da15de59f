/*
 * Holds the state behind the About dialog and shows it. showDesktopAbout creates the object,
 * passes it to the QML content as its "about" property, gives the content ownership of it and
 * waits for the dialog to close. The content then calls back into it: check starts checkTask in
 * the object's task scope, and the checking flag keeps a second check from starting while one
 * runs.
 */
#include "app/shell/desktop_about.h"

#include "app/core/app_dialog.h"
#include "app/core/base/async.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/service_origin.h"
#include "app/player/screen_services.h"
#include "app/core/open_external.h"
#include "app/shell/desktop_shortcuts.h"
#include "app/shell/update_actions.h"

#include <QClipboard>
#include <QDebug>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>

namespace orvelle {

DesktopAbout::DesktopAbout(ScreenServices& services, Check check, QObject* parent)
    : QObject(parent), _services(services), _check(std::move(check)),
      _versionLine(versionLineOf(services.appVersion(), services.appBuildNumber())) {
    if (!_check) {
        // The lambda holds the services, not this object, so the services must outlive any check
        // it starts.
        ScreenServices* s = &services;
        _check = [s](QQuickItem* context) { return checkForUpdate(context, *s); };
    }
}

QString DesktopAbout::versionLineOf(const QString& version, const QString& buildNumber) {
    if (version.isEmpty())
        return {};
    // Version "1.4.0" with build "87" gives "Orvelle 1.4.0 (87) · website".
    return QStringLiteral("Orvelle ") + version + QStringLiteral(" (") + buildNumber +
           QStringLiteral(") \u00B7 website");
}

void DesktopAbout::setView(QQuickItem* view) {
    if (_view == view)
        return;
    _view = view;
    emit viewChanged();
}

void DesktopAbout::copyVersion() {
    if (_versionLine.isEmpty())
        return;
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(_versionLine);
}

void DesktopAbout::_setChecking(bool checking) {
    if (_checking == checking)
        return;
    _checking = checking;
    emit checkingChanged();
}

void DesktopAbout::check() {
    if (_checking)
        return;
    _tasks.start(checkTask(), "about update check");
}

QCoro::Task<> DesktopAbout::checkTask() {
    // Repeated here because checkTask is public and can be awaited without going through check().
    if (_checking)
        co_return;
    // Turns null if the object is destroyed during the await, when `this` can no longer be used.
    QPointer<DesktopAbout> self(this);
    _setChecking(true);
    try {
        auto checking = _check(_view);
        co_await std::move(checking);
    } catch (...) {
        // The dialog may have closed meanwhile: only a living one is touched.
        if (self)
            self->_setChecking(false);
        // The flag is cleared first so the button works again, then the error goes on to whoever
        // runs the task.
        throw;
    }
    if (self)
        self->_setChecking(false);
}

void DesktopAbout::openFaq() { openExternal(faqUrl()); }

void DesktopAbout::openPrivacy() { openExternal(serviceOrigin() + QStringLiteral("/privacy")); }

void DesktopAbout::openTerms() { openExternal(serviceOrigin() + QStringLiteral("/terms")); }

QCoro::Task<> showDesktopAbout(QQuickItem* context, ScreenServices& services, DesktopAbout::Check check) {
    QQmlEngine* engine = context ? qmlEngine(context) : nullptr;
    if (!engine) {
        qWarning() << "about: no view to show it over";
        co_return;
    }
    // It has no parent yet, so the failure branch below must delete it by hand.
    auto* about = new DesktopAbout(services, std::move(check));
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Orvelle/shell/DesktopAboutContent.qml")));
    auto* content = qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{QStringLiteral("about"), QVariant::fromValue(about)}},
                                              engine->rootContext()));
    if (!content) {
        qWarning() << "about: cannot build the content:" << component.errorString();
        delete about;
        co_return;
    }
    // From here the content owns the object, and the state goes away together with the items bound
    // to it.
    about->setParent(content);
    auto showing = showAppDialog(context, appAlertDialog(QStringLiteral("Orvelle"), content, closeOnlyAction));
    co_await std::move(showing);
}

}  // namespace orvelle
