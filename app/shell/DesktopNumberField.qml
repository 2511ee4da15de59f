import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Orvelle

// A compact numeric field for desktop panels: bounds, a step, a unit suffix,
// arrow-key stepping, commit on Enter or focus loss. The parent owns `value`
// and receives committed values through `changed`; DesktopNumberFieldState
// holds every behaviour.
Column {
    id: root

    property real value: 0
    property real min: 0
    property real max: 0
    property real step: 1
    property string unit: ""
    property string label: ""
    property real textScale: 1
    readonly property alias invalid: numberState.invalid
    readonly property alias input: input

    signal changed(real value)

    spacing: 2

    DesktopNumberFieldState {
        id: numberState
        field: input
        value: root.value
        min: root.min
        max: root.max
        step: root.step
        unit: root.unit
        label: root.label
        textScale: root.textScale
        onChanged: (v) => root.changed(v)
    }

    TextField {
        id: input
        objectName: numberState.fieldKey
        width: numberState.fieldWidth
        horizontalAlignment: TextInput.AlignHCenter
        font.pixelSize: 12
        topPadding: 6
        bottomPadding: 6
        leftPadding: 8
        rightPadding: unitLabel.visible ? unitLabel.implicitWidth + 10 : 8
        inputMethodHints: Qt.ImhFormattedNumbersOnly
        selectByMouse: true

        ToolTip.visible: hovered && numberState.toolTipText !== ""
        ToolTip.delay: 600
        ToolTip.text: numberState.toolTipText

        background: Rectangle {
            implicitHeight: 30
            radius: 4
            color: "transparent"
            border.width: input.activeFocus || numberState.invalid ? 2 : 1
            border.color: numberState.invalid ? root.Material.color(Material.Red)
                        : input.activeFocus ? root.Material.accent
                        : root.Material.hintTextColor
        }

        Label {
            id: unitLabel
            textFormat: Text.PlainText
            visible: root.unit !== ""
            text: root.unit
            font.pixelSize: 12
            color: root.Material.hintTextColor
            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    Label {
        objectName: "numberFieldError"
        textFormat: Text.PlainText
        visible: numberState.invalid
        text: numberState.errorText
        font.pixelSize: 11
        color: root.Material.color(Material.Red)
    }
}
