/*
 * Lets the user pick a support topic and then opens a prefilled mail in the system's mail program.
 * contactSupport shows the topic list in an adaptive sheet, turns the returned wire id back into a
 * topic and hands over to openSupportMail, which can also be called directly with a known topic.
 * That function gathers account, device and version facts, has supportMailUrl build the mailto
 * link, and falls back to copying the address and showing an alert. Each outcome is recorded under
 * one analytics event, told apart by its step.
 */
#include "app/shell/contact_support.h"

#include "app/auth/auth_service.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/install_facts.h"
#include "app/player/screen_services.h"
#include "app/core/open_external.h"
#include "app/telemetry/analytics.h"

#include <QClipboard>
#include <QDebug>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

namespace orvelle {

namespace {

// Two topics have shorter wording for the subject line than in the list; the other two reuse their
// list label.
QString subjectPart(SupportTopic topic) {
    switch (topic) {
    case SupportTopic::quality:
        return tr(QStringLiteral("翻译问题"));
    case SupportTopic::other:
        return tr(QStringLiteral("其他"));
    case SupportTopic::captions:
    case SupportTopic::account:
        break;
    }
    return supportTopicLabel(topic);
}

// The first line of the mail body, asking for what that topic needs. The switch names each topic
// and has no default label, so a compiler with switch warnings on can point out a newly added one.
QString prompt(SupportTopic topic) {
    switch (topic) {
    case SupportTopic::captions:
        return tr(QStringLiteral("请写下视频网址，以及你看到的情况："));
    case SupportTopic::quality:
        return tr(QStringLiteral("请写下视频网址、大概时间点，以及哪里不对："));
    case SupportTopic::account:
        return tr(QStringLiteral("请写下登录方式（Apple、Google 或邮箱），以及你的问题："));
    case SupportTopic::other:
        break;
    }
    return tr(QStringLiteral("请写下你的问题或建议："));
}

QString icon(SupportTopic topic) {
    switch (topic) {
    case SupportTopic::captions:
        return QStringLiteral("captions");
    case SupportTopic::quality:
        return QStringLiteral("translate");
    case SupportTopic::account:
        return QStringLiteral("person");
    case SupportTopic::other:
        break;
    }
    return QStringLiteral("chat");
}

// Topic and code are left out of the event when absent, not sent as empty values. A dismissal
// carries just step and surface; a failed mail carries step, surface, topic and, if not empty, the
// code.
void record(Analytics& analytics, const QString& step, const QString& surface,
            const std::optional<SupportTopic>& topic = std::nullopt, const QString& code = {}) {
    nlohmann::ordered_json props{{"step", step.toStdString()}, {"surface", surface.toStdString()}};
    if (topic)
        props["topic"] = supportTopicWire(*topic).toStdString();
    if (!code.isEmpty())
        props["code"] = code.toStdString();
    analytics.track(QStringLiteral("app_contact_support"), props);
}

}  // namespace

// The order here is the order of the rows in the sheet. supportTopicFromWire searches this same
// list, so a topic missing from it could be neither offered nor recognised.
const QList<SupportTopic>& supportTopics() {
    static const QList<SupportTopic> all{SupportTopic::captions, SupportTopic::quality, SupportTopic::account,
                                         SupportTopic::other};
    return all;
}

// Untranslated ids, used both as the sheet's result and in analytics. They must stay distinct,
// because supportTopicFromWire returns the first topic that matches.
QString supportTopicWire(SupportTopic topic) {
    switch (topic) {
    case SupportTopic::captions:
        return QStringLiteral("captions");
    case SupportTopic::quality:
        return QStringLiteral("quality");
    case SupportTopic::account:
        return QStringLiteral("account");
    case SupportTopic::other:
        break;
    }
    return QStringLiteral("other");
}

// Inverse of supportTopicWire, built on it so the two cannot drift apart. An unknown or empty id
// gives nullopt, which contactSupport treats like a dismissal.
std::optional<SupportTopic> supportTopicFromWire(const QString& wire) {
    for (SupportTopic topic : supportTopics()) {
        if (supportTopicWire(topic) == wire)
            return topic;
    }
    return std::nullopt;
}

QString supportTopicLabel(SupportTopic topic) {
    switch (topic) {
    case SupportTopic::captions:
        return tr(QStringLiteral("看不到字幕"));
    case SupportTopic::quality:
        return tr(QStringLiteral("翻译不准或不同步"));
    case SupportTopic::account:
        return tr(QStringLiteral("登录与账号"));
    case SupportTopic::other:
        break;
    }
    return tr(QStringLiteral("其他问题或建议"));
}

// QStringLiteral needs the macro to expand to a string literal, so the address is fixed at build
// time.
QString supportAddress() { return QStringLiteral(ORVELLE_DEFAULT_SUPPORT_ADDRESS); }

// Leaves the same characters unescaped as JavaScript's encodeURIComponent: Qt already keeps
// letters, digits and - . _ ~, and the argument adds the rest. The text is encoded as UTF-8 first,
// so a full-width colon becomes %EF%BC%9A, a space %20 and an ampersand %26, which keeps it from
// ending the subject or body early.
QString encodeUriComponent(const QString& text) {
    return QString::fromLatin1(text.toUtf8().toPercentEncoding(QByteArrayLiteral("!~*'()")));
}

QString supportMailUrl(SupportTopic topic, const QString& deviceId, const std::optional<QString>& email, bool signedIn,
                       const QString& appVersion, const QString& osVersion) {
    // Chinese, in any regional form, and Japanese use the full-width colon without a space; other
    // languages use a plain colon followed by one.
    const QString ui = currentUiLocale();
    const QString separator = ui.startsWith(QLatin1String("zh")) || ui == QLatin1String("ja") ? QStringLiteral("\uFF1A")
                                                                                                : QStringLiteral(": ");
    QString account;
    // Being signed out wins over any email passed in. A signed-in user whose email is missing or
    // blank is described only as signed in.
    if (!signedIn)
        account = tr(QStringLiteral("未登录"));
    else if (email && !email->trimmed().isEmpty())
        account = email->trimmed();
    else
        account = tr(QStringLiteral("已登录"));

    // On this desktop the line names the real system people run; the
    // platform value the service sees is another matter.
    const QString system = osVersion.isEmpty() ? platformOsVersionText() : osVersion;
    // The three empty strings leave room for the user to write between the question and the
    // divider; the facts for support follow below it.
    QStringList lines{prompt(topic),
                      QString(),
                      QString(),
                      QString(),
                      QStringLiteral("---"),
                      tr(QStringLiteral("以下信息帮我们排查，请保留")),
                      QStringLiteral("Orvelle ") + appVersion + QStringLiteral(" \u00B7 linux ") + system,
                      tr(QStringLiteral("账号")) + separator + account};
    // Only the first eight characters of the device id go into the mail: "0123456789ab" appears as
    // "01234567". An id shorter than eight leaves the whole line out.
    if (deviceId.size() >= 8)
        lines << tr(QStringLiteral("设备")) + separator + deviceId.left(8);
    const QString subject = QStringLiteral("Orvelle") + separator + subjectPart(topic);
    // Line breaks are CRLF, which the encoding turns into %0D%0A, the form a mailto body uses for
    // a new line.
    return QStringLiteral("mailto:") + supportAddress() + QStringLiteral("?subject=") + encodeUriComponent(subject) +
           QStringLiteral("&body=") + encodeUriComponent(lines.join(QStringLiteral("\r\n")));
}

// The builder for the topic sheet. The view receives the dialog along with the topics, and
// contactSupport reads the sheet's result as one of the "wire" values given here, so the two must
// stay in step.
SheetContentBuilder supportTopicList() {
    return [](AppDialog& dialog, QQmlEngine& engine) -> QQuickItem* {
        QVariantList topics;
        for (SupportTopic topic : supportTopics())
            topics.append(QVariantMap{{QStringLiteral("wire"), supportTopicWire(topic)},
                                      {QStringLiteral("label"), supportTopicLabel(topic)},
                                      {QStringLiteral("icon"), icon(topic)}});
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Orvelle/shell/SupportTopicList.qml")));
        auto* list = qobject_cast<QQuickItem*>(component.createWithInitialProperties(
            {{QStringLiteral("topics"), topics},
             {QStringLiteral("hint"), tr(QStringLiteral("选一项，接着在邮件里写具体情况"))},
             {QStringLiteral("footer"), tr(QStringLiteral("也可以直接写信到 {0}"), {supportAddress()})},
             {QStringLiteral("appDialog"), QVariant::fromValue(&dialog)}},
            engine.rootContext()));
        if (!list)
            qWarning() << "support: cannot build the topics:" << component.errorString();
        return list;
    };
}

// The services are held by reference across the awaits, so they must outlive this task. The
// surface is taken by value and lives in the coroutine frame.
QCoro::Task<> contactSupport(QQuickItem* context, ScreenServices& services, QString surface) {
    Analytics& analytics = services.analytics();
    record(analytics, QStringLiteral("shown"), surface);
    // The view may be destroyed while the sheet is open. The guard then passes null on, and
    // openSupportMail still opens the mail without it.
    QPointer<QQuickItem> guard(context);
    auto asking = showAdaptiveSheet(context, supportTopicList(), tr(QStringLiteral("遇到了什么问题？")));
    const std::optional<QVariant> chosen = co_await std::move(asking);
    const std::optional<SupportTopic> topic =
        chosen ? supportTopicFromWire(chosen->toString()) : std::optional<SupportTopic>();
    if (!topic) {
        record(analytics, QStringLiteral("dismissed"), surface);
        co_return;
    }
    auto mailing = openSupportMail(guard, services, *topic, surface);
    co_await std::move(mailing);
}

// The context is needed only for the alert at the end. Account and device facts are read before
// the first await, so the mail describes the state at the time of the call.
QCoro::Task<> openSupportMail(QQuickItem* context, ScreenServices& services, SupportTopic topic, QString surface) {
    QPointer<QQuickItem> guard(context);
    AuthService& auth = services.auth();
    Analytics& analytics = services.analytics();
    // Signed in is judged by the token, not by the account record. With a token but no account
    // loaded, the email is empty and the mail just says the user is signed in.
    const bool signedIn = auth.token().has_value();
    const std::optional<QString> email = auth.account() ? auth.account()->email : std::nullopt;
    const QString url =
        supportMailUrl(topic, analytics.config().deviceId, email, signedIn, services.appVersion());

    auto opening = tryOpenExternal(url);
    // An empty result means the link was opened; otherwise the string is the failure code,
    // recorded with the event.
    const std::optional<QString> failure = co_await std::move(opening);
    if (!failure) {
        record(analytics, QStringLiteral("opened"), surface, topic);
        co_return;
    }
    record(analytics, QStringLiteral("failed"), surface, topic, *failure);

    // The flag turns true only after the text has been set, and it picks the alert's wording:
    // either the address was copied, or the user is asked to write to it. Copying comes before the
    // view check, so the address reaches the clipboard even when no alert can be shown.
    bool copied = false;
    try {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) {
            clipboard->setText(supportAddress());
            copied = true;
        }
    } catch (...) {
        copied = false;
    }
    if (!guard)
        co_return;
    const QString text = copied ? tr(QStringLiteral("地址已复制：{0}"), {supportAddress()})
                                : tr(QStringLiteral("请写信到 {0}"), {supportAddress()});
    const QString gotIt = tr(QStringLiteral("知道了"));
    auto telling = showAppDialog(guard, appAlertDialog(tr(QStringLiteral("没能打开邮件")), text,
                                                       [gotIt](AppDialog& dialog) -> QList<AppDialogAction*> {
                                                           // The button's callback keeps a guarded pointer,
                                                           // because a plain reference to the dialog would
                                                           // dangle if the callback ran after the dialog was
                                                           // destroyed.
                                                           QPointer<AppDialog> self(&dialog);
                                                           return {new AppDialogAction(
                                                               gotIt,
                                                               [self] {
                                                                   if (self)
                                                                       self->close();
                                                               },
                                                               /*primary*/ true)};
                                                       }));
    co_await std::move(telling);
}

}  // namespace orvelle
