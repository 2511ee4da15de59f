#pragma once
// Contact support: the user picks what the problem is about in a sheet of
// topics, and the mail program opens a new message to the support address
// with the subject and body filled in (the topic, a prompt, and what support
// needs to look into it: app version, system, account and a short device id).
// When no mail program takes the link, the address goes to the clipboard and
// a dialog says where to write.

#include "app/core/app_dialog.h"
#include "app/player/adaptive_sheet.h"

#include <qcorotask.h>

#include <QList>
#include <QString>

#include <optional>

class QQuickItem;

namespace orvelle {

class ScreenServices;

enum class SupportTopic { captions, quality, account, other };

// All topics, in the order the sheet lists them.
const QList<SupportTopic>& supportTopics();
// "captions", "quality", "account", "other": the telemetry name and the tile's key suffix.
QString supportTopicWire(SupportTopic topic);
std::optional<SupportTopic> supportTopicFromWire(const QString& wire);
// The topic's label in the UI language.
QString supportTopicLabel(SupportTopic topic);

// The support mailbox: a build setting (ORVELLE_SUPPORT_ADDRESS).
QString supportAddress();

// Percent-encodes `text` as a URI component: letters, digits and - _ . ! ~ * ' ( )
// stay, every other character becomes %XX for each of its UTF-8 bytes.
QString encodeUriComponent(const QString& text);

// The mail link for `topic` in the current UI locale. `osVersion` is the
// system's version text; this machine's when empty.
QString supportMailUrl(SupportTopic topic, const QString& deviceId, const std::optional<QString>& email, bool signedIn,
                       const QString& appVersion, const QString& osVersion = {});

// The content of the topic sheet: the hint, one tile per topic (keyed
// "support-" + its wire name; a tap closes the sheet with the wire name) and
// the footer naming the address.
SheetContentBuilder supportTopicList();

// The whole flow, started from `surface` ("menu", "settings").
QCoro::Task<> contactSupport(QQuickItem* context, ScreenServices& services, QString surface);
// Opens the mail for `topic`; on failure copies the address and says so.
QCoro::Task<> openSupportMail(QQuickItem* context, ScreenServices& services, SupportTopic topic, QString surface);

}  // namespace orvelle
