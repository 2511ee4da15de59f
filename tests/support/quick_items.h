#pragma once
// Finding items of a Qt Quick scene by object name, depth first in scene order.

#include <QList>
#include <QQuickItem>
#include <QString>

namespace orvelle::test {

inline QList<QQuickItem*> findItems(QQuickItem* root, const QString& objectName) {
    QList<QQuickItem*> out;
    if (!root)
        return out;
    if (root->objectName() == objectName)
        out << root;
    for (QQuickItem* child : root->childItems())
        out << findItems(child, objectName);
    return out;
}

// The first item with that name, or none.
inline QQuickItem* findItem(QQuickItem* root, const QString& objectName) {
    if (!root)
        return nullptr;
    if (root->objectName() == objectName)
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findItem(child, objectName))
            return found;
    }
    return nullptr;
}

}  // namespace orvelle::test
