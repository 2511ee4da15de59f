/*
 * Lets the user edit the home page's sites: the pinned ones, the hidden ones and two display
 * switches. The page model keeps no copy of these; it reads AppSettings on demand, writes changes
 * back, and tells QML to read again when the settings notify it. Adding a site runs through a
 * dialog with its own small state object, which closes only with a valid host. The page item owns
 * its model and is itself placed over the window's content.
 */
#include "app/shell/home_sites_page.h"

#include "app/core/app_dialog.h"
#include "app/core/base/async.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/web/home_sites.h"
#include "app/web/top_level_domains.h"

#include <QDebug>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>

namespace orvelle {

namespace {

// The name is worked out from the host together with its whole list, so the same host may be named
// differently beside other hosts.
QVariantList rowsOf(const QStringList& hosts) {
    QVariantList rows;
    for (const QString& host : hosts)
        rows.append(QVariantMap{{QStringLiteral("host"), host}, {QStringLiteral("name"), homeSiteName(host, hosts)}});
    return rows;
}

}  // namespace

HomeSitesPageModel::HomeSitesPageModel(AppSettings& settings, QObject* parent)
    : QObject(parent), _settings(settings) {
    // The setters and list edits below emit nothing themselves; the view refreshes through this
    // listener once the settings report a change.
    _settings.addListener(this, [this] { emit changed(); });
}

QVariantList HomeSitesPageModel::pinned() const {
    return rowsOf(_settings.pinnedSites());
}

QVariantList HomeSitesPageModel::hidden() const {
    // Sorted in a local copy for display; the stored order stays as it is. Pinned sites are not
    // sorted, because their order is the one set by dragging.
    QStringList hosts = _settings.hiddenSites();
    std::sort(hosts.begin(), hosts.end());
    return rowsOf(hosts);
}

bool HomeSitesPageModel::canAdd() const {
    return _settings.pinnedSites().size() < UiText::maxPinnedHomeSites;
}

bool HomeSitesPageModel::showRecent() const {
    return _settings.homeShowRecent();
}

void HomeSitesPageModel::setShowRecent(bool on) {
    _settings.setHomeShowRecent(on);
}

bool HomeSitesPageModel::showPresets() const {
    return _settings.homeShowPresets();
}

void HomeSitesPageModel::setShowPresets(bool on) {
    _settings.setHomeShowPresets(on);
}

QVariantMap HomeSitesPageModel::texts() const {
    return {
        {QStringLiteral("title"), UiText::editHomeSites()},
        {QStringLiteral("pinned"), UiText::homeSitesPinned()},
        {QStringLiteral("pinnedEmpty"), UiText::homeSitesPinnedEmpty()},
        {QStringLiteral("addSite"), UiText::addSite()},
        {QStringLiteral("full"), UiText::homeSitesFull()},
        {QStringLiteral("auto"), UiText::homeSitesAuto()},
        {QStringLiteral("recent"), UiText::homeSitesRecent()},
        {QStringLiteral("suggested"), UiText::homeSitesSuggested()},
        {QStringLiteral("hidden"), UiText::homeSitesHidden()},
        {QStringLiteral("drag"), orvelle::tr(QStringLiteral("拖动排序"))},
        {QStringLiteral("remove"), orvelle::tr(QStringLiteral("移除"))},
        {QStringLiteral("restore"), orvelle::tr(QStringLiteral("恢复"))},
        {QStringLiteral("back"), orvelle::tr(QStringLiteral("返回"))},
    };
}

// With sites a, b, c, move(0, 9) clamps the target to 2 and gives b, c, a. An invalid `from` is
// refused rather than clamped, which also rules out the empty list, where the clamp's upper limit
// would be -1.
void HomeSitesPageModel::move(int from, int to) {
    QStringList sites = _settings.pinnedSites();
    if (from < 0 || from >= sites.size() || from == to)
        return;
    sites.move(from, std::clamp(to, 0, int(sites.size()) - 1));
    _settings.setPinnedSites(sites);
}

// Writes only when something was removed, so an unknown host causes no settings change.
void HomeSitesPageModel::remove(const QString& host) {
    QStringList sites = _settings.pinnedSites();
    if (sites.removeAll(host) > 0)
        _settings.setPinnedSites(sites);
}

void HomeSitesPageModel::restore(const QString& host) {
    QStringList hidden = _settings.hiddenSites();
    if (hidden.removeAll(host) > 0)
        _settings.setHiddenSites(hidden);
}

// Keeps one pinned entry per domain: older entries of the same domain are dropped and the new host
// goes to the end, so adding a to a, b gives b, a. Pinning also unhides the site; the hidden list
// is matched by domain, not by the host as given.
void HomeSitesPageModel::add(const QString& host) {
    const QString domain = homeSiteDomain(host);
    QStringList sites;
    for (const QString& site : _settings.pinnedSites())
        if (homeSiteDomain(site) != domain)
            sites.append(site);
    sites.append(host);
    _settings.setPinnedSites(sites);
    QStringList hidden = _settings.hiddenSites();
    hidden.removeAll(domain);
    _settings.setHiddenSites(hidden);
}

void HomeSitesPageModel::openAddSite(QQuickItem* context) {
    _tasks.start(_addFromDialog(QPointer<QQuickItem>(context)), "add site");
}

QCoro::Task<> HomeSitesPageModel::_addFromDialog(QPointer<QQuickItem> context) {
    // The page, and this model with it, may be destroyed while the dialog is open, so `self` is
    // checked before any member is used after the await. No host means that the dialog ended
    // without one.
    QPointer<HomeSitesPageModel> self(this);
    QQuickItem* over = context.data();
    auto asking = showAddSiteDialog(over);
    const std::optional<QString> host = co_await std::move(asking);
    if (!self || !host)
        co_return;
    add(*host);
}

// ---- the add-site dialog

AddSiteDialogState::AddSiteDialogState(AppDialog& dialog) : QObject(&dialog), _dialog(&dialog) {}

// An edit clears the error mark until the next submit. Unchanged text returns early, so the field
// writing back the same value neither clears the error nor signals a change.
void AddSiteDialogState::setText(const QString& text) {
    if (text == _text)
        return;
    _text = text;
    _invalid = false;
    emit changed();
}

QString AddSiteDialogState::hint() const {
    return UiText::addSiteHint();
}

QString AddSiteDialogState::errorText() const {
    return UiText::addSiteInvalid();
}

// Invalid input keeps the dialog open with the error shown, so the user can correct it. On success
// the dialog's result is the host extracted from the input, not the typed text.
void AddSiteDialogState::submit() {
    const std::optional<QString> host = siteHostOfInput(_text);
    if (!host) {
        _invalid = true;
        emit changed();
        return;
    }
    if (_dialog)
        _dialog->close(*host);
}

QCoro::Task<std::optional<QString>> showAddSiteDialog(QQuickItem* context) {
    AppDialogBuilder build = [](AppDialog& dialog, QQmlEngine& engine) -> QObject* {
        auto* state = new AddSiteDialogState(dialog);
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Orvelle/shell/AddSiteField.qml")));
        QObject* made = component.createWithInitialProperties({{QStringLiteral("dialogState"), QVariant::fromValue(state)}},
                                                              engine.rootContext());
        auto* field = qobject_cast<QQuickItem*>(made);
        // The created object may exist without being an item, so it is deleted here; the state
        // still belongs to the dialog and goes with it.
        if (!field) {
            qWarning() << "add site: cannot build the field:" << component.errorString();
            delete made;
            return nullptr;
        }
        // The field's bindings read the state until the field goes.
        state->setParent(field);
        // Only the cancel action ends the dialog directly. The add action goes through submit(),
        // which may refuse. Both handlers hold guarded pointers, as the dialog or the state may
        // already be gone.
        const AppDialogActions actions = [state](AppDialog& shown) -> QList<AppDialogAction*> {
            QPointer<AppDialog> closing(&shown);
            QPointer<AddSiteDialogState> submitting(state);
            return {new AppDialogAction(orvelle::tr(QStringLiteral("取消")),
                                        [closing] {
                                            if (closing)
                                                closing->dismiss();
                                        }),
                    new AppDialogAction(UiText::add(),
                                        [submitting] {
                                            if (submitting)
                                                submitting->submit();
                                        },
                                        true)};
        };
        // appAlertDialog returns a builder, which is run at once with the dialog and engine this
        // builder was given.
        return appAlertDialog(UiText::addSite(), field, actions)(dialog, engine);
    };
    auto showing = showAppDialog(context, std::move(build));
    const std::optional<QVariant> result = co_await std::move(showing);
    // A dismissed dialog and a result that is not text both count as no host.
    if (!result || !result->canConvert<QString>())
        co_return std::nullopt;
    co_return result->toString();
}

// ---- the page

QQuickItem* openHomeSitesPage(QQuickItem* context, AppSettings& settings) {
    QQmlEngine* engine = context ? qmlEngine(context) : nullptr;
    if (!engine || !context->window()) {
        qWarning() << "home sites: no view to show the page over";
        return nullptr;
    }
    QQuickItem* content = context->window()->contentItem();
    auto* model = new HomeSitesPageModel(settings);
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/Orvelle/shell/HomeSitesPage.qml")));
    QObject* made = component.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model)}},
                                                          engine->rootContext());
    auto* page = qobject_cast<QQuickItem*>(made);
    if (!page) {
        qWarning() << "home sites: cannot build the page:" << component.errorString();
        delete made;
        // The model has no parent until the page exists, so this path must delete it by hand.
        delete model;
        return nullptr;
    }
    model->setParent(page);
    // The parent item makes the page visible in the window; the QObject parent makes the window's
    // content own it. The high z puts it above siblings with a lower one.
    page->setParentItem(content);
    page->setParent(content);
    page->setZ(1000);
    QPointer<QQuickItem> shown(page);
    // The sender is the model, a child of the page, so deleting the page directly would destroy
    // the model during its own signal. The deferred delete waits for the event loop.
    QObject::connect(model, &HomeSitesPageModel::closeRequested, page, [shown] {
        if (shown)
            shown->deleteLater();
    });
    return page;
}

}  // namespace orvelle
