import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A pill over the video: a spinner or an icon, then a label. `shrink` keeps
// the label on one line, cut with an ellipsis.
Rectangle {
    id: chip
    property string label
    property string icon
    property bool busy: false
    property bool tappable: false
    property bool shrink: false
    signal tapped()

    // Artwork of the chip's icons.
    function glyph(name) {
        switch (name) {
        case "hourglass": return "\u231B"
        case "login": return "\u2192"
        case "info": return "\u2139"
        case "volume_off": return "\u2715"
        case "translate": return "\u6587"
        default: return ""
        }
    }

    radius: 16
    color: Qt.rgba(0, 0, 0, 0.54)
    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 12
    Behavior on implicitWidth { NumberAnimation { duration: 200 } }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        BusyIndicator {
            objectName: "chipSpinner"
            visible: chip.busy
            running: chip.busy
            width: 14
            height: 14
            // The style's own padding would leave a dot of this size; the
            // ring is white like the label, not the app's accent.
            padding: 0
            Material.accent: "white"
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            textFormat: Text.PlainText
            visible: !chip.busy
            text: chip.glyph(chip.icon)
            color: "white"
            font.pixelSize: 16
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "chipLabel"
            textFormat: Text.PlainText
            text: chip.label
            color: "white"
            font.pixelSize: 13
            elide: chip.shrink ? Text.ElideRight : Text.ElideNone
            maximumLineCount: chip.shrink ? 1 : 100
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    TapHandler {
        enabled: chip.tappable
        onTapped: chip.tapped()
    }
}
