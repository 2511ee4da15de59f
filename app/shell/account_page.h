#pragma once
// The account page: who is signed in, a warning when the record on screen is
// out of date, the acquisition question, and the two account actions (sign
// out, and deletion on the service website). A full-window page on the stack
// of what is open over the home, under the route name "/account/surface";
// every account page closes by that name once the session has ended.
//
// It reads everything from the session service and redraws on each of its
// notifications. AccountPageView.qml draws it.
//
// It lives with the shell rather than with the session service: it opens the
// acquisition survey, which is drawn in the player's adaptive sheet.

#include "app/core/app_dialog.h"
#include "app/core/base/task_scope.h"
#include "app/telemetry/acquisition.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcorotask.h>

#include <functional>
#include <optional>

class QQuickItem;
class QQmlEngine;

namespace orvelle {

class AuthService;

inline constexpr auto kAccountRouteName = "/account/surface";
// Two columns from this body width on.
inline constexpr double kAccountTwoColumnWidth = 840;

// The service website's account-deletion page, on the built-in default origin.
QString accountDeletionUrl();

// Opens the full-window page `page` builds as a route named
// "/account/surface" over `context`; nullptr when it cannot be shown.
AppDialog* accountRoute(QQuickItem* context, const AppDialogBuilder& page);

// Pushes a new account page over `context` and returns at once.
void openAccountPage(QQuickItem* context, AuthService& auth, AcquisitionEvents events);

// The delete-account confirmation; on "前往删除" the deletion page opens in the browser.
QCoro::Task<> confirmDeleteAccount(QQuickItem* context);

class AccountPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by openAccountPage")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(QString identityText READ identityText NOTIFY changed)
    Q_PROPERTY(bool showStale READ showStale NOTIFY changed)
    Q_PROPERTY(QString staleText READ staleText NOTIFY changed)
    Q_PROPERTY(bool showPlaceholder READ showPlaceholder NOTIFY changed)
    Q_PROPERTY(bool showLoadFailure READ showLoadFailure NOTIFY changed)
    Q_PROPERTY(bool showAcquisition READ showAcquisition NOTIFY changed)
    Q_PROPERTY(QString acquisitionSubtitle READ acquisitionSubtitle NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    Q_PROPERTY(QString retryText READ retryText CONSTANT)
    Q_PROPERTY(QString loadFailedText READ loadFailedText CONSTANT)
    Q_PROPERTY(QString acquisitionTitle READ acquisitionTitle CONSTANT)
    Q_PROPERTY(QString signOutText READ signOutText CONSTANT)
    Q_PROPERTY(QString deleteText READ deleteText CONSTANT)

public:
    AccountPage(AuthService& auth, AcquisitionEvents events, QPointer<QQuickItem> opener, QObject* parent = nullptr);

    // The page's own view, over which it opens the survey and the confirmation.
    void setView(QQuickItem* view) { _view = view; }

    static QString title();
    bool signedIn() const;
    QString identityText() const;
    bool showStale() const;
    QString staleText() const;
    bool showPlaceholder() const;
    bool showLoadFailure() const;
    bool showAcquisition() const;
    QString acquisitionSubtitle() const;
    bool refreshing() const { return _refreshing; }
    bool leaving() const { return _leaving; }
    static QString retryText();
    static QString loadFailedText();
    static QString acquisitionTitle();
    static QString signOutText();
    static QString deleteText();

    Q_INVOKABLE static bool twoColumns(double width) { return width >= kAccountTwoColumnWidth; }
    // The stale banner's and the load failure's button.
    Q_INVOKABLE void retry();
    // A pull past the top of the page.
    Q_INVOKABLE void pullToRefresh();
    Q_INVOKABLE void openSurvey();
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void deleteAccount();
    // The app bar's back button.
    Q_INVOKABLE void close();

signals:
    void changed();

private:
    std::optional<AcquisitionState> _acquisition() const;
    void _onSession();
    QCoro::Task<> _refresh();

    AuthService& _auth;
    AcquisitionEvents _events;
    QPointer<QQuickItem> _opener;
    QPointer<QQuickItem> _view;
    bool _leaving = false;
    bool _refreshing = false;
    // Last, so its work is cancelled before anything it uses goes.
    TaskScope _tasks{QStringLiteral("account page")};
};

}  // namespace orvelle
