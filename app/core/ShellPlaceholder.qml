import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The ready application until the desktop shell takes this place.
Item {
    id: shell
    objectName: "readyShell"
    property var palette

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16
        BrandMark {
            Layout.alignment: Qt.AlignHCenter
            size: 96
            palette: shell.palette
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Orvelle"
            font.pixelSize: 28
            color: shell.palette.onSurface
        }
    }
}
