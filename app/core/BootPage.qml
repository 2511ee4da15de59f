import QtQuick
import QtQuick.Controls

// Shown while the services start, and for good when the start fails.
Item {
    id: page
    objectName: "bootPage"
    property var palette

    BusyIndicator {
        objectName: "bootProgress"
        anchors.centerIn: parent
        running: true
    }
}
