import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Shown while the services start; a failed start shows why, with Retry and Quit.
Item {
    id: page
    property var palette
    property string error: ""
    signal retry()
    signal quit()

    BusyIndicator {
        anchors.centerIn: parent
        running: page.error === ""
        visible: running
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 480)
        spacing: 16
        visible: page.error !== ""

        Label {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 18
            color: page.palette.onSurface
            text: "Orvelle could not start"
        }
        Label {
            objectName: "bootErrorText"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: page.palette.onSurfaceVariant
            text: page.error
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 12
            Button { text: "Retry"; highlighted: true; onClicked: page.retry() }
            Button { text: "Quit"; flat: true; onClicked: page.quit() }
        }
    }
}
