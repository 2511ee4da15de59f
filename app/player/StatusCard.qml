import QtQuick
import QtQuick.Controls
import Orvelle

// The status card at the top of the side panel: a leading mark (a ring while
// busy, else an icon), the status text, the demo clip's credit, and a button
// beside the text or under it. Everything it shows comes from `card`.
Rectangle {
    id: root
    required property PlayerStatusCard card
    readonly property color textColor: card.error ? "#ff8a80" : "white"
    // The button stands under the row for errors, or when it does not fit.
    readonly property bool buttonBelow: card.buttonLabel !== ""
        && (card.buttonBelowAlways
            || (card.demoCredit && !card.fitsBeside(textMetrics.advanceWidth, labelMetrics.advanceWidth, width)))

    // Artwork of the card's icons.
    function glyph(name) {
        switch (name) {
        case "error": return "\u26A0"
        case "hourglass": return "\u231B"
        case "subtitles": return "\u2261"
        case "login": return "\u2192"
        case "info": return "\u2139"
        case "volume_off": return "\u2715"
        default: return ""
        }
    }

    radius: 12
    color: Qt.rgba(1, 1, 1, 0.06)
    border.color: Qt.rgba(1, 1, 1, 0.24)
    border.width: 1
    implicitHeight: column.implicitHeight + 24

    TextMetrics { id: textMetrics; text: root.card.text; font.pixelSize: 14 }
    TextMetrics { id: labelMetrics; text: root.card.buttonLabel; font.pixelSize: 15 }

    Column {
        id: column
        x: 12
        y: 12
        width: root.width - 24
        spacing: 8

        Row {
            width: parent.width
            spacing: 10
            Item {
                width: 20
                height: 20
                BusyIndicator {
                    anchors.fill: parent
                    visible: root.card.busy && !root.card.error
                    running: visible
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    visible: !(root.card.busy && !root.card.error)
                    text: root.glyph(root.card.icon)
                    color: root.textColor
                    font.pixelSize: 20
                }
            }
            Column {
                width: parent.width - 30 - (besideButton.visible ? besideButton.width + 8 : 0)
                      - (besideRing.visible ? besideRing.width + 8 : 0)
                spacing: 2
                Text {
                    objectName: "statusCardText"
                    textFormat: Text.PlainText
                    width: parent.width
                    text: root.card.text
                    color: root.textColor
                    font.pixelSize: 14
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "statusCardCredit"
                    textFormat: Text.PlainText
                    visible: root.card.demoCredit
                    width: parent.width
                    text: root.card.creditTitle + "\n" + root.card.creditSource
                    color: Qt.rgba(1, 1, 1, 0.6)
                    font.pixelSize: 11
                    wrapMode: Text.Wrap
                }
            }
            Button {
                focusPolicy: Qt.NoFocus
                id: besideButton
                objectName: "statusCardButton"
                visible: root.card.buttonLabel !== "" && !root.buttonBelow
                text: root.card.buttonLabel
                onClicked: root.card.press()
            }
            Row {
                id: besideRing
                visible: root.card.signingIn
                spacing: 6
                BusyIndicator { width: 20; height: 20; running: parent.visible }
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.card.signingInText
                    color: "white"
                    font.pixelSize: 13
                }
            }
        }
        Button {
            focusPolicy: Qt.NoFocus
            objectName: "statusCardButtonBelow"
            visible: root.buttonBelow
            anchors.right: parent.right
            text: root.card.buttonLabel
            onClicked: root.card.press()
        }
    }
}
