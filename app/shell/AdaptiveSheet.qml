import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// A sheet shown by showAdaptiveSheet: 480 wide, as tall as its content up to
// the frame's height limit, rounded, with a title row (the title, even when
// empty, and a close button) above the body, which scrolls once the limit is
// reached. The barrier and Escape close it without a result.
Popup {
    id: sheet

    property AppDialog appDialog
    property string title
    property Item body

    SheetFrame {
        id: frame
        windowHeight: sheet.parent ? sheet.parent.height : 0
    }

    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    padding: 0
    width: frame.sheetWidth
    height: Math.min(titleRow.implicitHeight + holder.implicitHeight + frame.radius, frame.heightLimit)

    background: Rectangle {
        objectName: "sheetShape"
        radius: frame.radius
        antialiasing: true
        color: sheet.Material.dialogColor
    }

    // Nothing is drawn in the rounded corners: the title row keeps its
    // controls inside them and the body ends a radius above the bottom.
    contentItem: ColumnLayout {
        spacing: 0

        RowLayout {
            id: titleRow
            objectName: "sheetTitleRow"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 8
            Layout.topMargin: 8
            spacing: 8

            Label {
                objectName: "sheetTitle"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: sheet.title
                font.pixelSize: frame.titleSize
                font.weight: Font.Medium
                // A title is shown whole, over two lines if need be.
                wrapMode: Text.Wrap
            }
            ToolButton {
                id: closeButton
                objectName: "sheetClose"
                text: "\u2715"
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: frame.closeText
                onClicked: frame.closeByButton(closeButton)
            }
        }

        Flickable {
            objectName: "sheetBody"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.bottomMargin: frame.radius
            clip: true
            contentWidth: width
            contentHeight: holder.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { }

            Item {
                id: holder
                width: parent.width
                implicitHeight: sheet.body ? sheet.body.implicitHeight : 0
                height: implicitHeight
            }
        }
    }

    Binding {
        when: sheet.body !== null
        target: sheet.body
        property: "parent"
        value: holder
    }
    Binding {
        when: sheet.body !== null
        target: sheet.body
        property: "width"
        value: holder.width
    }
}
