import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// The app's alert dialog: a title, a content view (the text, or `body` when
// one is given) and one button per AppDialogAction, in order. A primary
// action is a filled button, in the error colour when it is also
// destructive; any other action is a text button. showAppDialog shows it;
// the actions close it through `appDialog`.
Dialog {
    id: dialog

    property AppDialog appDialog
    property string text
    property Item body
    property var actions: []
    property color errorColor: Material.color(Material.Red, Material.Shade700)

    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    // From the content and the buttons, not the popup's implicit width: the
    // title elides, and the popup's own figure loops through the header's.
    width: Math.min(Math.max(holder.implicitWidth + leftPadding + rightPadding, implicitFooterWidth, 280), 560,
                    parent ? parent.width - 32 : 560)

    // The title as plain text too; no title, no header.
    header: Label {
        objectName: "appDialogTitle"
        text: dialog.title
        visible: dialog.title !== ""
        textFormat: Text.PlainText
        elide: Label.ElideRight
        padding: 24
        bottomPadding: 0
        font.bold: true
        font.pixelSize: 16
    }

    contentItem: Item {
        id: holder
        // The text's unwrapped width, read from a copy that is never resized:
        // the wrapped label's own implicit width follows the width it is
        // given, which follows the dialog's, which follows this.
        implicitWidth: dialog.body ? dialog.body.implicitWidth : textLabel.width
        implicitHeight: dialog.body ? dialog.body.implicitHeight : textLabel.implicitHeight

        Label {
            id: naturalText
            visible: false
            text: dialog.text
            textFormat: Text.PlainText
            font: textLabel.font
        }

        Label {
            id: textLabel
            objectName: "appDialogText"
            visible: !dialog.body
            // Wraps at a width of its own, not the popup's: the popup's
            // height follows this label's, and a label that re-wraps as the
            // popup lays out feeds that back into itself.
            width: Math.min(naturalText.implicitWidth, 480,
                            dialog.parent ? dialog.parent.width - 32 - dialog.leftPadding - dialog.rightPadding : 480)
            text: dialog.text
            // Texts may come from the service: never read as markup.
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
    }

    Binding {
        when: dialog.body !== null
        target: dialog.body
        property: "parent"
        value: holder
    }

    footer: Item {
        implicitWidth: buttons.implicitWidth + 32
        implicitHeight: buttons.implicitHeight + 16

        RowLayout {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8

            Repeater {
                model: dialog.actions
                Button {
                    required property AppDialogAction modelData
                    objectName: "appDialogAction"
                    text: modelData.label
                    flat: !modelData.filled
                    // A destructive primary action is filled with the error
                    // colour instead of the accent.
                    highlighted: modelData.filled && !modelData.errorColoured
                    Material.background: modelData.errorColoured ? dialog.errorColor
                                                                  : (flat ? "transparent" : undefined)
                    Material.foreground: modelData.errorColoured ? "white" : undefined
                    onClicked: modelData.press()
                }
            }
        }
    }
}
