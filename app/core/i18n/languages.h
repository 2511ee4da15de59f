#pragma once
// The languages captions can be translated into and spoken in, and the rules
// that turn language tags (from the system, the user or the service) into one
// of their codes. No state: every function is pure.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvelle {

struct LanguageEntry {
    QString code;  // lower case: "zh" is Simplified, "zh-hant" Traditional Chinese
    QString name;  // the language's own name
};

// The 75 target languages, in their fixed order.
const QList<LanguageEntry>& targetLanguages();
// The languages a video can be declared to be spoken in: the target languages
// without "zh-hant", with "zh" named "中文" (74 entries).
const QList<LanguageEntry>& sourceLanguages();

bool isTargetLanguage(const QString& code);
bool isSourceLanguage(const QString& code);

// System base languages that the tables spell differently ("nb" → "no").
QString applyLanguageAlias(const QString& base);

// The tag trimmed and lower-cased, up to its first "-" or "_"; nothing for an
// empty tag or "auto".
std::optional<QString> baseLanguageOf(const QString& tag);
// "Hans" or "Hant" for a Chinese tag, nothing for any other language.
std::optional<QString> chineseScriptOf(const QString& tag);
// Same base language and, for Chinese, the same script.
bool sameLanguagePair(const QString& a, const QString& b);

// The language's own name, or the code itself when it is not a target language.
QString languageLabel(const QString& code);
// As `languageLabel`, but "zh" reads "中文".
QString sourceLanguageLabel(const QString& code);

// The first target language of a new installation, from the system's preferred
// locale tags in order; "en" when none fits.
QString initialTargetLanguage(const QStringList& localeTags);
// One to three suggested target languages for those locale tags.
QStringList targetLanguageChoices(const QStringList& localeTags);
// The language detected for more than half of a video's windows, when it is a
// source language.
std::optional<QString> majorityLanguage(const QStringList& detected);

}  // namespace orvelle
