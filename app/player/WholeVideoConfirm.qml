import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// The confirmation before a whole-video run: the hint and the desktop line,
// then Cancel and the start button at the end of the action bar.
Item {
    id: root

    property WholeVideoConfirmSheet sheet

    implicitWidth: 480
    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0

        Label {
            objectName: "wholeVideoHint"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            text: root.sheet.hint
            wrapMode: Text.Wrap
        }
        Item { implicitHeight: 8 }
        Label {
            objectName: "wholeVideoDesktop"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            text: root.sheet.desktopLine
            wrapMode: Text.Wrap
            opacity: 0.72
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 16
            Layout.bottomMargin: 16
            spacing: 8
            Item { Layout.fillWidth: true }
            Button {
                objectName: "wholeVideoCancel"
                flat: true
                text: root.sheet.cancelLabel
                onClicked: root.sheet.cancel()
            }
            Button {
                objectName: "wholeVideoStart"
                highlighted: true
                text: root.sheet.startLabel
                onClicked: root.sheet.start()
            }
        }
    }
}
