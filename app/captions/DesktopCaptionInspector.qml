import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// The body of the desktop subtitle panel: header, scrolling body, the export
// controls fixed at the bottom. Every rule lives in
// DesktopCaptionInspectorState; this file only lays the controls out.
FocusScope {
    id: root

    // ---- Inputs
    property QtObject settings
    // A list of {name, width, fontSize}; the built-in presets when not set.
    property var presets
    property string targetLanguage
    property var detectedLanguage: null
    property var sourceLabel: null
    property var offsetKey: null
    property var message: null
    property string sourceLanguage
    property bool captionsOn
    property bool canToggle
    property bool canPickSource
    property Item exportControls
    property Item statusLine
    property list<Item> cards

    readonly property alias inspector: inspector

    // ---- Callbacks
    signal targetLanguageChosen(string language)
    signal sourceLanguageChosen(string language)
    signal control(string name, string option)
    signal toggled(bool on)
    signal closeRequested()
    signal pickSourceRequested()

    implicitWidth: 320
    implicitHeight: 640
    activeFocusOnTab: true

    DesktopCaptionInspectorState {
        id: inspector
        settings: root.settings
        targetLanguage: root.targetLanguage
        detectedLanguage: root.detectedLanguage
        sourceLabel: root.sourceLabel
        offsetKey: root.offsetKey
        message: root.message
        sourceLanguage: root.sourceLanguage
        captionsOn: root.captionsOn
        canToggle: root.canToggle
        canPickSource: root.canPickSource
        onTargetLanguageChosen: (language) => root.targetLanguageChosen(language)
        onSourceLanguageChosen: (language) => root.sourceLanguageChosen(language)
        onControl: (name, option) => root.control(name, option)
        onToggled: (on) => root.toggled(on)
        onCloseRequested: root.closeRequested()
        onPickSourceRequested: root.pickSourceRequested()
        onScrollToTop: body.contentY = 0
    }
    Binding {
        when: root.presets !== undefined
        target: inspector
        property: "presets"
        value: root.presets
    }

    Keys.onEscapePressed: (event) => { inspector.escapePressed(); event.accepted = true }

    // A label beside its control, or above it when the row is narrow.
    // (Inline components do not see this file's ids: `owner` is the state.)
    component LabeledRow: GridLayout {
        id: labeled
        required property QtObject owner
        property string text
        // A control that needs the whole width to show its choices uncut.
        property bool wide: false
        readonly property bool stack: wide || owner.stacked(width)
        Layout.fillWidth: true
        columns: stack ? 1 : 2
        columnSpacing: 8
        rowSpacing: stack ? 6 : 0
        Label {
            textFormat: Text.PlainText
            Layout.preferredWidth: labeled.stack ? labeled.width : labeled.owner.selectLabelWidth(labeled.width)
            Layout.alignment: Qt.AlignVCenter
            text: labeled.text
            // The program's own words: shown whole, on a second line if need be.
            wrapMode: Text.Wrap
        }
    }

    // The panel's controls take no focus from a click: the player's keys
    // (Space above all) go on working after the panel is used.
    component ValueSelect: ComboBox {
        focusPolicy: Qt.NoFocus
        Layout.fillWidth: true
        textRole: "label"
        valueRole: "value"
    }

    component SliderRow: ColumnLayout {
        id: sliderRow
        required property QtObject modelData
        required property QtObject owner
        // Both go null while the panel is torn down (the state and its rows
        // before these delegates): every binding below reads them guarded.
        readonly property QtObject row: modelData
        readonly property bool stack: owner?.stacked(width) ?? false
        Layout.fillWidth: true
        visible: row?.shown ?? false
        spacing: 0
        GridLayout {
            Layout.fillWidth: true
            columns: sliderRow.stack ? 2 : 3
            columnSpacing: 8
            Label {
                textFormat: Text.PlainText
                Layout.columnSpan: sliderRow.stack ? 2 : 1
                Layout.preferredWidth: sliderRow.stack ? sliderRow.width : sliderRow.owner?.sliderLabelWidth() ?? 0
                text: sliderRow.row?.label ?? ""
                wrapMode: Text.WordWrap
            }
            Slider {
                focusPolicy: Qt.NoFocus
                objectName: "slider-" + (sliderRow.row?.key ?? "")
                Layout.fillWidth: true
                from: sliderRow.row?.min ?? 0
                to: sliderRow.row?.max ?? 0
                stepSize: 1
                snapMode: Slider.SnapAlways
                value: sliderRow.row?.sliderValue ?? 0
                onMoved: pressed ? sliderRow.row.move(value) : sliderRow.row.step(value)
                onPressedChanged: if (!pressed) sliderRow.row.release()
            }
            DesktopNumberField {
                label: sliderRow.row?.label ?? ""
                min: sliderRow.row?.min ?? 0
                max: sliderRow.row?.max ?? 0
                step: 1
                unit: sliderRow.row?.unit ?? ""
                value: sliderRow.row?.value ?? 0
                onChanged: (v) => sliderRow.row.commit(v)
            }
        }
        Label {
            objectName: "readout-" + (sliderRow.row?.key ?? "")
            textFormat: Text.PlainText
            visible: (sliderRow.row?.readout ?? "") !== ""
            Layout.leftMargin: sliderRow.stack ? 0 : sliderRow.owner?.sliderLabelWidth() ?? 0
            text: sliderRow.row?.readout ?? ""
            font.pixelSize: sliderRow.owner?.smallTextSize ?? 12
            color: Material.hintTextColor
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // ---- Header
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 8
            spacing: 8
            Label { text: "\u25A4"; font.pixelSize: 18; textFormat: Text.PlainText }
            Label {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: inspector.title
                font.weight: Font.Medium
            }
            Switch {
                focusPolicy: Qt.NoFocus
                objectName: "captionsSwitch"
                checked: inspector.captionsOn
                enabled: inspector.canToggle
                // A flip only asks: the switch keeps showing `captionsOn`,
                // which the panel changes once it has acted.
                onToggled: {
                    inspector.toggle(checked)
                    checked = Qt.binding(() => inspector.captionsOn)
                }
            }
            ToolButton {
                focusPolicy: Qt.NoFocus
                objectName: "inspectorClose"
                text: "\u2715"
                ToolTip.visible: hovered
                ToolTip.text: inspector.closeText
                onClicked: inspector.close()
            }
        }

        // ---- Body
        Flickable {
            id: body
            objectName: "desktop-caption-body"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: content.implicitHeight + 24
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { }

            ColumnLayout {
                id: content
                x: 16
                y: 8
                width: body.width - 32
                spacing: 10

                // The host's cards (the player's status card) lead the body,
                // where a new user sees why there are no subtitles yet.
                Column {
                    Layout.fillWidth: true
                    spacing: 10
                    data: root.cards
                }

                // Status slot
                Label {
                    objectName: "inspectorMessage"
                    textFormat: Text.PlainText
                    visible: inspector.hasMessage
                    Layout.fillWidth: true
                    text: inspector.messageText
                    wrapMode: Text.Wrap
                    font.pixelSize: inspector.smallTextSize
                }
                Item {
                    id: statusHolder
                    visible: !inspector.hasMessage && root.statusLine !== null
                    Layout.fillWidth: true
                    implicitHeight: root.statusLine ? root.statusLine.implicitHeight : 0
                }

                LabeledRow {
                    owner: inspector
                    text: inspector.targetLabel
                    ValueSelect {
                        objectName: "targetSelect"
                        model: inspector.targetOptions
                        currentIndex: inspector.targetIndex
                        onActivated: inspector.chooseTarget(currentValue)
                    }
                }

                LabeledRow {
                    owner: inspector
                    text: inspector.sourceLanguageLabel
                    wide: true
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        ValueSelect {
                            objectName: "sourceSelect"
                            model: inspector.sourceOptions
                            currentIndex: inspector.sourceIndex
                            onActivated: inspector.chooseSource(currentValue)
                        }
                        ToolButton {
                            focusPolicy: Qt.NoFocus
                            objectName: "detectInfo"
                            visible: inspector.showInfoButton
                            text: "\u24D8"
                            ToolTip.visible: hovered
                            ToolTip.text: inspector.detectHint
                            onClicked: inspector.toggleDetectHint()
                        }
                    }
                }
                Label {
                    objectName: "detectHint"
                    textFormat: Text.PlainText
                    visible: inspector.detectHintVisible
                    Layout.fillWidth: true
                    text: inspector.detectHint
                    wrapMode: Text.Wrap
                    font.pixelSize: inspector.smallTextSize
                }
                Label {
                    objectName: "sameLanguageHint"
                    textFormat: Text.PlainText
                    visible: inspector.sameLanguageVisible
                    Layout.fillWidth: true
                    text: inspector.sameLanguageHint
                    wrapMode: Text.Wrap
                    font.pixelSize: inspector.smallTextSize
                }

                LabeledRow {
                    owner: inspector
                    text: inspector.translationSourceLabel
                    Button {
                        focusPolicy: Qt.NoFocus
                        id: sourceButton
                        objectName: "sourceButton"
                        Layout.fillWidth: true
                        flat: true
                        enabled: inspector.sourceButtonEnabled
                        onClicked: inspector.pickSource()
                        contentItem: RowLayout {
                            spacing: 4
                            Label {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                text: inspector.sourceButtonText
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                color: sourceButton.enabled ? root.Material.foreground : root.Material.hintTextColor
                            }
                            Label { text: "\u25BE"; textFormat: Text.PlainText }
                        }
                        background: Rectangle {
                            implicitHeight: 36
                            radius: 4
                            color: "transparent"
                            border.width: 1
                            border.color: root.Material.hintTextColor
                        }
                    }
                }
                Label {
                    objectName: "sourceLabel"
                    textFormat: Text.PlainText
                    visible: inspector.hasSourceLabel
                    Layout.fillWidth: true
                    text: inspector.sourceLabelText
                    wrapMode: Text.Wrap
                    font.pixelSize: inspector.smallTextSize
                    color: root.Material.hintTextColor
                }

                // ---- Appearance
                MenuSeparator { Layout.fillWidth: true }
                Label { text: inspector.modeLabel; textFormat: Text.PlainText }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Repeater {
                        model: inspector.modes
                        Button {
                            focusPolicy: Qt.NoFocus
                            required property var modelData
                            objectName: "mode-" + modelData.value
                            Layout.fillWidth: true
                            text: modelData.label
                            highlighted: inspector.mode === modelData.value
                            flat: !highlighted
                            onClicked: inspector.chooseMode(modelData.value)
                        }
                    }
                }
                LabeledRow {
                    owner: inspector
                    text: inspector.presetLabel
                    ValueSelect {
                        id: presetSelect
                        objectName: "presetSelect"
                        model: inspector.presetOptions
                        onActivated: inspector.choosePreset(currentValue)
                        Binding on currentIndex {
                            value: inspector.presetIndex
                            delayed: true
                        }
                    }
                }
                Repeater {
                    model: inspector.mainRows
                    SliderRow { owner: inspector }
                }
                Label {
                    objectName: "widthText"
                    textFormat: Text.PlainText
                    Layout.leftMargin: inspector.stacked(content.width) ? 0 : inspector.sliderLabelWidth()
                    text: inspector.widthText
                    font.pixelSize: inspector.smallTextSize
                    color: root.Material.hintTextColor
                }
                Label {
                    objectName: "singleLanguageNote"
                    textFormat: Text.PlainText
                    visible: inspector.singleLanguageNoteVisible
                    Layout.fillWidth: true
                    text: inspector.singleLanguageNote
                    wrapMode: Text.Wrap
                    font.pixelSize: inspector.smallTextSize
                    color: root.Material.hintTextColor
                }
                Button {
                    focusPolicy: Qt.NoFocus
                    objectName: "moreStyles"
                    flat: true
                    text: inspector.moreStylesText + (inspector.expanded ? "  \u25BE" : "  \u25B8")
                    onClicked: inspector.toggleExpanded()
                }

                ColumnLayout {
                    objectName: "moreStylesSection"
                    visible: inspector.expanded
                    Layout.fillWidth: true
                    spacing: 10

                    Repeater {
                        model: inspector.styleRows
                        SliderRow { owner: inspector }
                    }
                    LabeledRow {
                    owner: inspector
                        text: inspector.colourLabel
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            Repeater {
                                model: inspector.colours
                                Button {
                                    focusPolicy: Qt.NoFocus
                                    required property var modelData
                                    objectName: "colour-" + modelData.value
                                    text: modelData.label
                                    highlighted: inspector.textColor === modelData.value
                                    flat: !highlighted
                                    icon.color: "transparent"
                                    onClicked: inspector.chooseColour(modelData.value)
                                    leftPadding: 30
                                    Rectangle {
                                        width: 12; height: 12; radius: 6
                                        x: 12
                                        anchors.verticalCenter: parent.verticalCenter
                                        color: modelData.colour
                                        border.width: 1
                                        border.color: "#40000000"
                                    }
                                }
                            }
                        }
                    }
                    Repeater {
                        model: inspector.effectRows
                        SliderRow { owner: inspector }
                    }
                }

                // ---- Time offset
                ColumnLayout {
                    objectName: "offsetBlock"
                    visible: inspector.offsetShown
                    Layout.fillWidth: true
                    spacing: 6
                    MenuSeparator { Layout.fillWidth: true }
                    Label { text: inspector.offsetLabel; textFormat: Text.PlainText }
                    RowLayout {
                        spacing: 4
                        Button {
                            focusPolicy: Qt.NoFocus
                            objectName: "offsetDown"
                            flat: true
                            text: inspector.decreaseText
                            enabled: inspector.canDecreaseOffset
                            onClicked: inspector.decreaseOffset()
                        }
                        DesktopNumberField {
                            label: inspector.offsetLabel
                            min: -10
                            max: 10
                            step: 0.1
                            unit: "s"
                            value: inspector.offset
                            onChanged: (v) => inspector.updateOffset(v)
                        }
                        Button {
                            focusPolicy: Qt.NoFocus
                            objectName: "offsetUp"
                            flat: true
                            text: inspector.increaseText
                            enabled: inspector.canIncreaseOffset
                            onClicked: inspector.increaseOffset()
                        }
                        ToolButton {
                            focusPolicy: Qt.NoFocus
                            objectName: "offsetReset"
                            text: "\u21BA"
                            enabled: inspector.canResetOffset
                            ToolTip.visible: hovered
                            ToolTip.text: inspector.resetText
                            onClicked: inspector.resetOffset()
                        }
                    }
                    Label {
                        textFormat: Text.PlainText
                        text: inspector.offsetHint
                        font.pixelSize: inspector.smallTextSize
                        color: root.Material.hintTextColor
                    }
                }

            }
        }

        // ---- Footer
        Item {
            id: footer
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            implicitHeight: root.exportControls ? root.exportControls.implicitHeight : 0
        }
    }

    Binding {
        when: root.statusLine !== null
        target: root.statusLine
        property: "parent"
        value: statusHolder
    }
    // As wide as its slot: the text wraps beside an action that stays at the
    // row's end, instead of the action following the text's length.
    Binding {
        when: root.statusLine !== null
        target: root.statusLine
        property: "width"
        value: statusHolder.width
    }
    Binding {
        when: root.exportControls !== null
        target: root.exportControls
        property: "parent"
        value: footer
    }
    Binding {
        when: root.exportControls !== null
        target: root.exportControls
        property: "width"
        value: footer.width
    }
}
