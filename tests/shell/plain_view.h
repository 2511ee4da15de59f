#pragma once
// A shown window whose root is a plain item, with App's QML module
// importable: the view that sheets and pages of the shell open over.

#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryFile>
#include <QTest>

#include <memory>

namespace orvelle::test {

struct PlainView {
    QTemporaryFile file{QDir::tempPath() + QStringLiteral("/ov-view-XXXXXX.qml")};
    std::unique_ptr<QQuickView> view;

    // False when the window could not be made or shown.
    bool show(QSize size) {
        if (!file.open())
            return false;
        file.write("import QtQuick\nItem { }\n");
        file.close();
        view = std::make_unique<QQuickView>();
        view->engine()->addImportPath(QStringLiteral("qrc:/"));
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->setSource(QUrl::fromLocalFile(file.fileName()));
        if (!view->rootObject())
            return false;
        view->resize(size);
        view->show();
        return QTest::qWaitForWindowExposed(view.get());
    }
};

}  // namespace orvelle::test
