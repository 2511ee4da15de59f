/*
 * Shows the signed-in account in a dialog and runs its actions: refresh, acquisition survey,
 * sign-out and deletion. The QML popup reads its texts and flags from the page object, which
 * derives them from the auth service and emits `changed` when the session or its own refresh state
 * changes. When the token disappears, the page closes itself together with the account routes on
 * top of the stack. Work that must survive that closing runs in the auth service's tasks, the rest
 * in the page's own.
 */
#include "app/shell/account_page.h"

#include "app/auth/acquisition_session.h"
#include "app/auth/auth_service.h"
#include "app/auth/sign_in.h"
#include "app/core/base/async.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/open_external.h"
#include "app/core/route_stack.h"
#include "app/shell/acquisition_sheet.h"

#include <QDateTime>
#include <QDebug>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <utility>

namespace orvelle {

// Replaces the path, drops the query and sets the fragment, so the result is the built-in origin
// followed by `/accounts#delete`.
QString accountDeletionUrl() {
    // Always the built-in origin: deletion happens on the real service
    // website, whatever origin this run talks to.
    QUrl url(QStringLiteral(ORVELLE_DEFAULT_SERVICE_ORIGIN));
    url.setPath(QStringLiteral("/accounts"));
    url.setQuery(QString());
    url.setFragment(QStringLiteral("delete"));
    return url.toString();
}

namespace {

// The route's name rides on the dialog, where the pages look it up.
constexpr auto kRouteNameProperty = "routeName";

// Closes the topmost route while it is named `name`.
void popWhileTopNamed(RouteStack& stack, const QString& name) {
    // The top is read afresh on each round. The loop ends at the first route with another name, so
    // account pages beneath a different route stay open.
    while (AppDialog* top = stack.top()) {
        if (top->property(kRouteNameProperty).toString() != name)
            break;
        stack.popTop();
    }
}

}  // namespace

// Returns null when no dialog was opened. The name is set here because closing on sign-out finds
// account routes by this property alone; a dialog opened without it would stay.
AppDialog* accountRoute(QQuickItem* context, const AppDialogBuilder& page) {
    AppDialog* dialog = openAppDialog(context, page);
    if (dialog)
        dialog->setProperty(kRouteNameProperty, QString::fromLatin1(kAccountRouteName));
    return dialog;
}

void openAccountPage(QQuickItem* context, AuthService& auth, AcquisitionEvents events) {
    AuthService* service = &auth;
    // Guarded because the opener may be destroyed while the page is open; sign-out then falls back
    // to the page's own view.
    const QPointer<QQuickItem> opener(context);
    accountRoute(context, [service, events, opener](AppDialog& dialog, QQmlEngine& engine) -> QObject* {
        // Has no parent yet, so the failure path below must delete it. Once the popup exists it
        // becomes the parent, and the page is destroyed with it.
        auto* page = new AccountPage(*service, events, opener);
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Orvelle/shell/AccountPageView.qml")));
        // A component that failed to load is never created (Qt would crash on it).
        QObject* popup = !component.isReady() ? nullptr : component.createWithInitialProperties(
            {{QStringLiteral("page"), QVariant::fromValue(page)},
             {QStringLiteral("appDialog"), QVariant::fromValue(&dialog)}},
            engine.rootContext());
        if (!popup) {
            qWarning() << "account page: cannot build the page:" << component.errorString();
            delete page;
            return nullptr;
        }
        page->setParent(popup);
        // The content item is how the page later finds its route stack and enclosing dialog. With
        // a null view, closing, the survey and deletion do nothing.
        page->setView(popup->property("contentItem").value<QQuickItem*>());
        return popup;
    });
}

// Asks first, then opens the deletion page in the browser; the account itself is not touched here.
// Only an explicit boolean true continues: no answer, or a value of another type, counts as a
// refusal.
QCoro::Task<> confirmDeleteAccount(QQuickItem* context) {
    auto asking = showAppDialog(
        context, appAlertDialog(UiText::deleteAccount(), UiText::deleteAccountDetail(),
                                [](AppDialog& d) -> QList<AppDialogAction*> {
                                    // The button callbacks can outlive the dialog, so each one
                                    // checks the guarded pointer before closing it.
                                    QPointer<AppDialog> dialog(&d);
                                    return {new AppDialogAction(orvelle::tr(QStringLiteral("取消")),
                                                                [dialog] {
                                                                    if (dialog)
                                                                        dialog->close(false);
                                                                }),
                                            new AppDialogAction(
                                                UiText::continueToDelete(),
                                                [dialog] {
                                                    if (dialog)
                                                        dialog->close(true);
                                                },
                                                /*primary*/ true, /*destructive*/ true)};
                                }));
    const std::optional<QVariant> answer = co_await std::move(asking);
    if (!answer || answer->typeId() != QMetaType::Bool || !answer->toBool())
        co_return;
    // The page hands the browser web pages only.
    const QString url = accountDeletionUrl();
    // A build whose default origin is plain http stops here without opening anything.
    if (QUrl(url).scheme() != QLatin1String("https"))
        co_return;
    openExternal(url);
}

// ---- AccountPage

AccountPage::AccountPage(AuthService& auth, AcquisitionEvents events, QPointer<QQuickItem> opener, QObject* parent)
    : QObject(parent), _auth(auth), _events(std::move(events)), _opener(std::move(opener)) {
    connect(&_auth, &AuthService::changed, this, &AccountPage::_onSession);
    _auth.tasks().start(_auth.refreshAccount(), "account page refresh");
    // A page opened with nobody signed in closes at once.
    QTimer::singleShot(0, this, [this] { _onSession(); });
}

// Runs on each session change and once from the event loop after construction, by which time the
// view can be set. `_leaving` is never reset, so repeated changes without a token schedule the
// closing only once. The timer is bound to the page and lapses if the page is destroyed first.
void AccountPage::_onSession() {
    emit changed();
    if (_auth.token() || _leaving)
        return;
    _leaving = true;
    // After the current frame: every account page on top closes, this one included.
    QTimer::singleShot(0, this, [this] {
        if (RouteStack* stack = _view ? RouteStack::of(_view.data()) : nullptr)
            popWhileTopNamed(*stack, QString::fromLatin1(kAccountRouteName));
    });
}

QString AccountPage::title() { return UiText::accountPage(); }

bool AccountPage::signedIn() const { return _auth.token().has_value(); }

// A missing account, a missing email and an empty email all fall back to the generic signed-in
// text.
QString AccountPage::identityText() const {
    const auto& account = _auth.account();
    if (account && account->email && !account->email->isEmpty())
        return *account->email;
    return UiText::signedInAs();
}

// Needs a fetch time as well as the stale flag, since the notice names the time of the last fetch.
bool AccountPage::showStale() const { return signedIn() && _auth.stale() && _auth.accountFetchedAt().has_value(); }

QString AccountPage::staleText() const {
    const auto at = _auth.accountFetchedAt();
    if (!at)
        return {};
    // Converts epoch milliseconds to local time and keeps only the time of day: 3600000 gives
    // 02:00 in a zone one hour ahead of UTC.
    const QTime time = QDateTime::fromMSecsSinceEpoch(*at).time();
    return UiText::staleAccount(QLocale().toString(time, QLocale::ShortFormat));
}

// With no account loaded, the stale flag decides between this placeholder and the load failure, so
// the two are never shown together.
bool AccountPage::showPlaceholder() const { return signedIn() && !_auth.account() && !_auth.stale(); }

bool AccountPage::showLoadFailure() const { return signedIn() && !_auth.account() && _auth.stale(); }

// Parsed anew on each call from the current account, so a refresh shows up without any cached copy
// to update.
std::optional<AcquisitionState> AccountPage::_acquisition() const {
    const auto& account = _auth.account();
    if (!account || !account->acquisition)
        return std::nullopt;
    return AcquisitionState::parse(*account->acquisition);
}

bool AccountPage::showAcquisition() const { return signedIn() && _acquisition().has_value(); }

QString AccountPage::acquisitionSubtitle() const {
    const auto state = _acquisition();
    // No record, a record without a source and a source without a label all end in the same "not
    // filled in" text.
    return acquisitionSourceLabel(state ? state->source : std::nullopt).value_or(orvelle::tr(QStringLiteral("未填写")));
}

QString AccountPage::retryText() { return UiText::retry(); }
QString AccountPage::loadFailedText() { return orvelle::tr(QStringLiteral("账户信息加载失败，请重试")); }
QString AccountPage::acquisitionTitle() { return acquisitionQuestion(); }
QString AccountPage::signOutText() { return UiText::signOut(); }
QString AccountPage::deleteText() { return UiText::deleteAccount(); }

void AccountPage::retry() {
    _auth.tasks().start(_auth.refreshAccount(), "account retry");
}

void AccountPage::pullToRefresh() {
    // A second pull during a running refresh is ignored; `_refresh` sets the flag and clears it
    // when the fetch returns.
    if (_refreshing)
        return;
    _tasks.start(_refresh(), "account pull to refresh");
}

QCoro::Task<> AccountPage::_refresh() {
    // The page may be destroyed while the fetch is awaited. The guard is a local of the coroutine,
    // so it can be tested afterwards without touching the page; members are used again only if it
    // still holds.
    QPointer<AccountPage> self(this);
    _refreshing = true;
    emit changed();
    auto refreshing = _auth.refreshAccount();
    co_await std::move(refreshing);
    if (!self)
        co_return;
    _refreshing = false;
    emit changed();
}

void AccountPage::openSurvey() {
    if (!_view || !_auth.token())
        return;
    auto api = acquisitionApi(_auth);
    // The lambda takes everything as parameters because a coroutine copies those into its frame.
    // Captures would live in the temporary closure, which is gone by the time a suspended
    // coroutine resumes.
    _tasks.start(
        [](QPointer<QQuickItem> view, std::shared_ptr<AcquisitionApi> api,
           std::optional<AcquisitionState> record, AcquisitionEvents events) -> QCoro::Task<> {
            auto showing = showAcquisitionSurvey(view, std::move(api), std::move(record), std::move(events),
                                                 QStringLiteral("account"));
            co_await std::move(showing);
        }(_view, std::move(api), _acquisition(), _events),
        "account survey");
}

void AccountPage::signOut() {
    // Over the view that opened the page: this page closes as the session
    // ends, and the notice of a token left on this computer must outlive it.
    QQuickItem* over = _opener ? _opener.data() : _view.data();
    // The auth service's: it outlives this page, which closes as the session ends.
    _auth.tasks().start(
        [](QPointer<QQuickItem> over, AuthService& auth) -> QCoro::Task<> {
            // Qualified because the unqualified name would find the page's own `signOut` member.
            // The auth reference stays valid here since the task belongs to that service's own
            // scope.
            auto signingOut = orvelle::signOut(over, auth);
            co_await std::move(signingOut);
        }(over, _auth),
        "account sign-out");
}

void AccountPage::deleteAccount() {
    // Started in the auth service's tasks, so the question is not tied to the lifetime of the
    // page's own tasks.
    if (_view)
        _auth.tasks().start(confirmDeleteAccount(_view), "account deletion");
}

void AccountPage::close() {
    // Dismisses only the dialog around this view, unlike the session's end, which pops each
    // account route on top.
    if (AppDialog* dialog = _view ? AppDialog::enclosing(_view.data()) : nullptr)
        dialog->dismiss();
}

}  // namespace orvelle
