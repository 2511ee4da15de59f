#pragma once
// Named pages the navigator can open. A name the application does not define
// resolves to nothing, so navigating to it leaves the screen as it was.

#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace orvelle {

class AppRoutes : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the root")
public:
    explicit AppRoutes(QObject* parent = nullptr) : QObject(parent) {}

    void define(const QString& name, const QUrl& page) { _pages.insert(name, page); }

    // The page of `name`, or an empty URL for a name that is not defined:
    // the caller then pushes nothing.
    Q_INVOKABLE QUrl resolve(const QString& name) const { return discardUnknownRoute(name); }

private:
    QUrl discardUnknownRoute(const QString& name) const { return _pages.value(name); }

    QHash<QString, QUrl> _pages;
};

}  // namespace orvelle
