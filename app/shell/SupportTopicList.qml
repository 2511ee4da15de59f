import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// The topic sheet of contact support: a hint, one tile per topic and a
// footer naming the address. A tile closes the sheet with its topic.
Flickable {
    id: list
    objectName: "supportTopicList"

    property var topics: []
    property string hint
    property string footer
    property AppDialog appDialog

    implicitWidth: 480
    implicitHeight: column.implicitHeight
    contentWidth: width
    contentHeight: column.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { }

    function glyph(name) {
        switch (name) {
        case "captions": return "\u33C4"
        case "translate": return "\u6587"
        case "person": return "\u263A"
        default: return "\u2709"
        }
    }

    ColumnLayout {
        id: column
        width: list.width
        spacing: 4

        Label {
            objectName: "supportHint"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            text: list.hint
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: list.Material.hintTextColor
        }
        Repeater {
            model: list.topics
            ItemDelegate {
                required property var modelData
                objectName: "support-" + modelData.wire
                Layout.fillWidth: true
                contentItem: RowLayout {
                    spacing: 16
                    Label {
                        textFormat: Text.PlainText
                        text: list.glyph(modelData.icon)
                        font.pixelSize: 18
                        Layout.preferredWidth: 24
                        horizontalAlignment: Text.AlignHCenter
                    }
                    Label {
                        Layout.fillWidth: true
                        text: modelData.label
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                    }
                }
                onClicked: if (list.appDialog) list.appDialog.close(modelData.wire)
            }
        }
        Label {
            objectName: "supportFooter"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 16
            text: list.footer
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: list.Material.hintTextColor
        }
    }
}
