#pragma once
// `tr` for QML: `UiLocale.tr("设置")`, `UiLocale.tr("{0} 个标签页", [3])`.
// Bindings that read `UiLocale.locale` as well are re-evaluated when the
// UI locale changes.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace orvelle {

class UiLocaleQml : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(UiLocale)
    QML_SINGLETON
    Q_PROPERTY(QString locale READ locale NOTIFY localeChanged)

public:
    explicit UiLocaleQml(QObject* parent = nullptr);

    QString locale() const;
    Q_INVOKABLE QString tr(const QString& source, const QVariantList& values = {}) const;

signals:
    void localeChanged();
};

}  // namespace orvelle
