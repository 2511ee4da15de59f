#pragma once

#include "app/core/base/task_scope.h"
// The home-sites page: the pinned sites in the user's order, the two
// switches of the automatic fill and the hidden sites, all over the settings
// store. HomeSitesPage.qml draws it; this model keeps nothing of its own and
// reads the store afresh whenever the store notifies.
//
// The add-site dialog turns typed text into a lower-case host; nothing typed
// is opened or fetched.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

#include <optional>

class QQuickItem;

namespace orvelle {

class AppDialog;
class AppSettings;

class HomeSitesPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by openHomeSitesPage")
    // Rows of {host, name}: the pinned sites in stored order, the hidden
    // ones sorted.
    Q_PROPERTY(QVariantList pinned READ pinned NOTIFY changed)
    Q_PROPERTY(QVariantList hidden READ hidden NOTIFY changed)
    Q_PROPERTY(bool canAdd READ canAdd NOTIFY changed)
    Q_PROPERTY(bool showRecent READ showRecent WRITE setShowRecent NOTIFY changed)
    Q_PROPERTY(bool showPresets READ showPresets WRITE setShowPresets NOTIFY changed)
    // The page's texts in the current UI locale.
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)

public:
    explicit HomeSitesPageModel(AppSettings& settings, QObject* parent = nullptr);

    QVariantList pinned() const;
    QVariantList hidden() const;
    bool canAdd() const;
    bool showRecent() const;
    void setShowRecent(bool on);
    bool showPresets() const;
    void setShowPresets(bool on);
    QVariantMap texts() const;

    // Moves the pinned site at `from` to `to`, the others keeping their order.
    Q_INVOKABLE void move(int from, int to);
    Q_INVOKABLE void remove(const QString& host);
    Q_INVOKABLE void restore(const QString& host);
    // The add-site dialog over `context`, then `add` of its host.
    Q_INVOKABLE void openAddSite(QQuickItem* context);
    Q_INVOKABLE void back() { emit closeRequested(); }

    // Pins `host` at the end in place of every pinned host of its domain and
    // takes the domain out of the hidden set.
    void add(const QString& host);

signals:
    void changed();
    void closeRequested();

private:
    QCoro::Task<> _addFromDialog(QPointer<QQuickItem> context);

    AppSettings& _settings;
    // Last, so its work is cancelled before anything it uses goes.
    TaskScope _tasks{QStringLiteral("home sites page")};
};

// The add-site dialog's field: the typed text and whether the last
// submission was no site. Typing clears the error.
class AddSiteDialogState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by showAddSiteDialog")
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(bool invalid READ invalid NOTIFY changed)
    Q_PROPERTY(QString hint READ hint CONSTANT)
    Q_PROPERTY(QString errorText READ errorText CONSTANT)

public:
    explicit AddSiteDialogState(AppDialog& dialog);

    QString text() const { return _text; }
    void setText(const QString& text);
    bool invalid() const { return _invalid; }
    QString hint() const;
    QString errorText() const;

    // Closes the dialog with the typed site's host, or marks the text
    // invalid and keeps it open.
    Q_INVOKABLE void submit();

signals:
    void changed();

private:
    QPointer<AppDialog> _dialog;
    QString _text;
    bool _invalid = false;
};

// Asks for a site over `context`: its lower-case host, or none when the
// dialog was cancelled or dismissed.
QCoro::Task<std::optional<QString>> showAddSiteDialog(QQuickItem* context);

// Shows the home-sites page over the window of `context`, with a back
// button that closes it. The page goes with the window's content; none when
// `context` has no window or engine.
QQuickItem* openHomeSitesPage(QQuickItem* context, AppSettings& settings);

}  // namespace orvelle
