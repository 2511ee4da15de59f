import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// The one-line translation status at the top of the subtitle panel, with an
// optional compact action. Nothing, and no space, without a text and a label.
// DesktopCaptionStatusLineState holds the rules.
Item {
    id: root
    objectName: "captionStatusLine"

    // Text, or null for nothing.
    property var text: null
    property bool error: false
    // Text, or null for no button.
    property var actionLabel: null
    // The app's colour roles; Material's own colours without them.
    property var appPalette: typeof appState !== "undefined" && appState ? appState.palette : null

    signal action()

    DesktopCaptionStatusLineState {
        id: line
        text: root.text
        actionLabel: root.actionLabel
    }

    visible: line.shown
    implicitWidth: row.implicitWidth
    implicitHeight: line.shown ? row.implicitHeight + 2 * line.margin : 0

    RowLayout {
        id: row
        visible: line.shown
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: line.margin
        spacing: 8

        Label {
            objectName: "captionStatusText"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: line.shownText
            font.pixelSize: line.textSize
            color: root.error ? (root.appPalette ? root.appPalette.error : root.Material.color(Material.Red))
                              : root.Material.foreground
            wrapMode: Text.Wrap
            maximumLineCount: line.maximumLines
            elide: Text.ElideRight
        }

        Button {
            focusPolicy: Qt.NoFocus
            id: actionButton
            objectName: "captionStatusAction"
            // At the top of the row: a status text that wraps to another
            // line while the pointer is on its way does not move the button.
            Layout.alignment: Qt.AlignTop
            visible: line.hasAction
            text: line.actionText
            flat: true
            font.pixelSize: line.textSize
            leftPadding: line.buttonPadding
            rightPadding: line.buttonPadding
            topInset: 0
            bottomInset: 0
            implicitHeight: Math.max(line.buttonHeight, implicitContentHeight + topPadding + bottomPadding)
            onClicked: root.action()
            background: Rectangle {
                implicitHeight: line.buttonHeight
                radius: line.buttonRadius
                color: actionButton.down ? Qt.rgba(0.5, 0.5, 0.5, 0.2) : "transparent"
                border.width: 1
                border.color: root.appPalette ? root.appPalette.outline : root.Material.hintTextColor
            }
        }
    }
}
