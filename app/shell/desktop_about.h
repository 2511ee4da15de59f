#pragma once

#include "app/core/base/task_scope.h"
// The About dialog: the product's name, the exact version and build with a
// button that copies them, a manual update check (one at a time per dialog)
// and the links to the FAQ, the privacy policy and the terms of use.

#include <qcorotask.h>

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace orvelle {

class ScreenServices;

// The state of one About dialog; DesktopAboutContent.qml draws it.
class DesktopAbout : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by showDesktopAbout")
    // "Orvelle <version> (<build>) · website"; empty while the package facts are unknown.
    Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
    Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)
    // The view the dialog's content stands in: the context of the check.
    Q_PROPERTY(QQuickItem* view READ view WRITE setView NOTIFY viewChanged)

public:
    using Check = std::function<QCoro::Task<>(QQuickItem* context)>;

    // `check` runs the update check; by default the app's own.
    explicit DesktopAbout(ScreenServices& services, Check check = {}, QObject* parent = nullptr);

    static QString versionLineOf(const QString& version, const QString& buildNumber);

    QString versionLine() const { return _versionLine; }
    bool checking() const { return _checking; }
    QQuickItem* view() const { return _view; }
    void setView(QQuickItem* view);

    // Copies the version line to the clipboard (nothing while it is unknown).
    Q_INVOKABLE void copyVersion();
    // Runs the update check unless one is running.
    Q_INVOKABLE void check();
    QCoro::Task<> checkTask();
    Q_INVOKABLE void openFaq();
    Q_INVOKABLE void openPrivacy();
    Q_INVOKABLE void openTerms();

signals:
    void checkingChanged();
    void viewChanged();

private:
    void _setChecking(bool checking);

    ScreenServices& _services;
    Check _check;
    QString _versionLine;
    bool _checking = false;
    QPointer<QQuickItem> _view;
    // Last, so its work is cancelled before anything it uses goes.
    TaskScope _tasks{QStringLiteral("about page")};
};

// Shows the About dialog over `context`; ends when it closes. `check`
// replaces the update check (tests).
QCoro::Task<> showDesktopAbout(QQuickItem* context, ScreenServices& services, DesktopAbout::Check check = {});

}  // namespace orvelle
