import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// The library page: the sidebar and the section it shows. `page` holds the
// state and does everything; this file only lays it out.
Item {
    id: root
    objectName: "libraryPage"

    required property DesktopLibrary page
    property var palette

    function t(source, values) {
        UiLocale.locale
        return UiLocale.tr(source, values === undefined ? [] : values)
    }

    Binding { target: root.page; property: "availableWidth"; value: root.width }
    Binding { target: root.page; property: "topInset"; value: DesktopWindow.titlebarInset }
    Binding { target: root.page; property: "sectionHeight"; value: sectionArea.height }

    readonly property bool compact: page.compact

    // ---- artwork ----

    component FolderIcon: Item {
        property color color: "white"
        implicitWidth: 18
        implicitHeight: 18
        Rectangle { x: 1; y: 3; width: 7; height: 4; radius: 1; color: parent.color }
        Rectangle { x: 1; y: 5; width: 16; height: 11; radius: 2; color: parent.color }
    }

    component Glyph: Label {
        property string name
        textFormat: Text.PlainText
        font.pixelSize: 18
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: {
            switch (name) {
            case "library": return "\u25A4"
            case "tasks": return "\u21BB"
            case "signIn": return "\u2794"
            case "account": return "\u263A"
            case "settings": return "\u2699"
            case "upload": return "\u21EA"
            case "play": return "\u25B6"
            case "close": return "\u2715"
            case "pause": return "\u2759\u2759"
            case "resume": return "\u25B6"
            default: return ""
            }
        }
    }

    // A sidebar entry: icon and label (compact: the icon, the label as tooltip).
    component SidebarEntry: ItemDelegate {
        id: entry
        property string glyph
        property string label
        property bool selected: false
        property int count: 0
        property bool busy: false
        property bool marked: false
        readonly property color ink: selected ? root.palette.onPrimaryContainer : root.palette.onSurfaceVariant

        Layout.fillWidth: true
        implicitHeight: 44
        padding: 0
        hoverEnabled: true
        ToolTip.visible: root.compact && hovered
        ToolTip.text: label
        ToolTip.delay: 500

        background: Rectangle {
            radius: 12
            color: entry.selected ? root.palette.primaryContainer
                                  : (entry.hovered ? root.palette.surfaceContainerHigh : "transparent")
            Behavior on color { ColorAnimation { duration: 200 } }
        }

        contentItem: Item {
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: root.compact ? 0 : 14
                anchors.rightMargin: root.compact ? 0 : 12
                spacing: 12
                Item {
                    Layout.alignment: root.compact ? Qt.AlignHCenter : Qt.AlignLeft
                    Layout.fillWidth: root.compact
                    implicitWidth: 22
                    implicitHeight: 22
                    Glyph {
                        anchors.centerIn: parent
                        visible: !(root.compact && entry.busy)
                        name: entry.glyph
                        color: entry.ink
                        Behavior on color { ColorAnimation { duration: 200 } }
                    }
                    BusyIndicator {
                        anchors.centerIn: parent
                        visible: root.compact && entry.busy
                        running: visible
                        width: 20
                        height: 20
                    }
                    // The count (tasks) or the mark (settings) as a badge on the icon.
                    Rectangle {
                        visible: root.compact && (entry.count > 0 || entry.marked)
                        x: parent.width - width / 2
                        y: -height / 3
                        width: entry.count > 0 ? Math.max(16, badgeText.implicitWidth + 8) : 8
                        height: entry.count > 0 ? 16 : 8
                        radius: height / 2
                        color: entry.count > 0 ? root.palette.primary : root.palette.error
                        Label {
                            id: badgeText
                            textFormat: Text.PlainText
                            anchors.centerIn: parent
                            visible: entry.count > 0
                            text: entry.count
                            font.pixelSize: 10
                            color: root.palette.onPrimary
                        }
                    }
                }
                Label {
                    textFormat: Text.PlainText
                    visible: !root.compact
                    Layout.fillWidth: true
                    text: entry.label
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: entry.ink
                    font.weight: entry.selected ? Font.DemiBold : Font.Normal
                    Behavior on color { ColorAnimation { duration: 200 } }
                }
                Label {
                    textFormat: Text.PlainText
                    visible: !root.compact && entry.count > 0
                    text: entry.count
                    color: entry.ink
                }
                BusyIndicator {
                    visible: !root.compact && entry.busy
                    running: visible
                    implicitWidth: 18
                    implicitHeight: 18
                }
                Rectangle {
                    visible: !root.compact && entry.marked
                    width: 8
                    height: 8
                    radius: 4
                    color: root.palette.error
                }
            }
        }
    }

    // A card of the library grid.
    component VideoCard: Item {
        id: card
        objectName: "libraryCard"
        required property string key
        required property string title
        required property string detail
        required property real progress
        required property bool showProgress
        readonly property bool hovered: cardHover.hovered

        HoverHandler { id: cardHover }
        // The key is a path or an address: shown as it is, never as markup.
        ToolTip {
            id: keyTip
            objectName: "cardKeyTip"
            visible: cardHover.hovered
            delay: 600
            text: card.key
            contentItem: Text {
                text: keyTip.text
                textFormat: Text.PlainText
                font: keyTip.font
                wrapMode: Text.Wrap
                color: keyTip.Material.foreground
            }
        }

        Rectangle {
            anchors.fill: parent
            radius: 12
            color: root.palette.surfaceContainer
            border.width: 1
            border.color: card.hovered ? root.palette.outline : root.palette.outlineVariant
            clip: true

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 1
                spacing: 0

                Rectangle {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    color: "#15191e"
                    radius: 11
                    Rectangle {
                        // Square lower corners under the rounded top.
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        height: parent.radius
                        color: parent.color
                    }
                    Glyph {
                        anchors.centerIn: parent
                        name: "play"
                        font.pixelSize: 30
                        color: card.hovered ? root.palette.primary : Qt.rgba(1, 1, 1, 0.7)
                    }
                    Rectangle {
                        objectName: "cardProgress"
                        visible: card.showProgress
                        anchors.left: parent.left
                        anchors.bottom: parent.bottom
                        width: parent.width * Math.max(0, Math.min(1, card.progress))
                        height: 3
                        color: root.palette.primary
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.margins: 12
                    spacing: 2
                    Label {
                        objectName: "cardTitle"
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        text: card.title
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: root.palette.onSurface
                        font.weight: Font.Medium
                    }
                    Label {
                        objectName: "cardDetail"
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        text: card.detail
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: root.palette.onSurfaceVariant
                        font.pixelSize: 12
                    }
                }
            }
        }

        TapHandler { onTapped: root.page.openItem(card.key) }

        RoundButton {
            objectName: "cardRemove"
            visible: card.hovered
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 4
            width: 32
            height: 32
            flat: true
            text: "\u2715"
            Material.foreground: "white"
            ToolTip.visible: hovered
            ToolTip.text: root.t("移除")
            onClicked: root.page.removeItem(card.key)
        }
    }

    // ---- sidebar ----

    Rectangle {
        id: sidebar
        objectName: "librarySidebar"
        width: root.page.sidebarWidth
        height: parent.height
        color: root.palette.surfaceContainerLowest

        Rectangle {
            anchors.right: parent.right
            width: 1
            height: parent.height
            color: root.palette.outlineVariant
        }

        ColumnLayout {
            anchors.fill: parent
            anchors.topMargin: root.page.sidebarTop
            anchors.leftMargin: root.compact ? 8 : 16
            anchors.rightMargin: root.compact ? 9 : 17
            anchors.bottomMargin: 12
            spacing: 4

            Button {
                objectName: "libraryOpenButton"
                visible: !root.compact
                Layout.fillWidth: true
                Layout.minimumHeight: 44
                highlighted: true
                text: root.t("打开本地视频")
                icon.width: 0
                contentItem: RowLayout {
                    spacing: 8
                    Item { Layout.fillWidth: true }
                    FolderIcon { color: root.palette.onPrimary }
                    Label { text: root.t("打开本地视频"); color: root.palette.onPrimary; font.weight: Font.Medium; textFormat: Text.PlainText }
                    Item { Layout.fillWidth: true }
                }
                onClicked: root.page.pick()
            }
            RoundButton {
                objectName: "libraryOpenIconButton"
                visible: root.compact
                Layout.alignment: Qt.AlignHCenter
                highlighted: true
                width: 48
                height: 48
                contentItem: Item { FolderIcon { anchors.centerIn: parent; color: root.palette.onPrimary } }
                ToolTip.visible: hovered
                ToolTip.text: root.t("打开本地视频")
                onClicked: root.page.pick()
            }

            Item { implicitHeight: root.compact ? 12 : 16 }

            SidebarEntry {
                objectName: "librarySectionEntry"
                glyph: "library"
                label: root.t("媒体库")
                selected: root.page.section === "library"
                onClicked: root.page.showSection("library")
            }
            SidebarEntry {
                objectName: "tasksSectionEntry"
                glyph: "tasks"
                label: root.t("翻译任务")
                count: root.page.runningCount
                selected: root.page.section === "tasks"
                onClicked: root.page.showSection("tasks")
            }

            Item { Layout.fillHeight: true }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: root.palette.outlineVariant }

            SidebarEntry {
                objectName: "accountEntry"
                glyph: root.page.accountState === "account" ? "account" : "signIn"
                label: {
                    UiLocale.locale
                    return root.page.accountLabel
                }
                busy: root.page.accountState === "cancelSignIn"
                onClicked: root.page.accountAction(root)
            }
            SidebarEntry {
                objectName: "settingsEntry"
                glyph: "settings"
                label: root.t("设置")
                marked: root.page.settingsMarked
                onClicked: root.page.openSettings(root)
            }
        }
    }

    // ---- sections ----

    Item {
        id: sectionArea
        objectName: "librarySection"
        anchors.left: sidebar.right
        anchors.right: parent.right
        anchors.top: parent.top
        // The inset itself: the page's layout values also change with this
        // area's height, which the margin sets.
        anchors.topMargin: DesktopWindow.titlebarInset
        anchors.bottom: parent.bottom

        Loader {
            anchors.fill: parent
            sourceComponent: root.page.section === "tasks" ? tasksSection
                                                            : (root.page.empty ? emptySection : librarySection)
        }
    }

    Component {
        id: emptySection
        Flickable {
            contentWidth: width
            contentHeight: zone.height + 2 * root.page.margin
            boundsBehavior: Flickable.DragAndOvershootBounds
            ScrollBar.vertical: ScrollBar {}

            Item {
                id: zone
                objectName: "emptyDropZone"
                x: root.page.margin
                y: root.page.margin
                width: parent.width - 2 * root.page.margin
                height: Math.max(root.page.dropZoneMinHeight, zoneContent.implicitHeight + 48)

                DashedBorder {
                    anchors.fill: parent
                    radius: 16
                    color: root.palette.outline
                }
                ColumnLayout {
                    id: zoneContent
                    anchors.centerIn: parent
                    width: parent.width - 48
                    spacing: 10
                    Glyph {
                        Layout.alignment: Qt.AlignHCenter
                        name: "upload"
                        font.pixelSize: 40
                        color: root.palette.primary
                    }
                    Label {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: root.t("把视频拖到窗口任意位置")
                        color: root.palette.onSurface
                        font.pixelSize: 17
                        font.weight: Font.Medium
                    }
                    Label {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: root.t("MKV、MP4、TS、AVI 等常见格式都能播放，边看边出双语字幕")
                        color: root.palette.onSurfaceVariant
                    }
                    Button {
                        objectName: "dropZoneChooseButton"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.topMargin: 6
                        highlighted: true
                        contentItem: RowLayout {
                            spacing: 8
                            FolderIcon { color: root.palette.onPrimary }
                            Label { text: root.t("选择文件"); color: root.palette.onPrimary; textFormat: Text.PlainText }
                        }
                        onClicked: root.page.pick()
                    }
                }
            }
        }
    }

    Component {
        id: librarySection
        Flickable {
            id: scroller
            contentWidth: width
            contentHeight: Math.max(height + 1, column.implicitHeight + 2 * root.page.margin)
            boundsBehavior: Flickable.DragAndOvershootBounds
            clip: true
            ScrollBar.vertical: ScrollBar {}

            readonly property real gridWidth: width - 2 * root.page.margin
            readonly property int columns: Math.max(1, Math.ceil((gridWidth + 16) / (280 + 16)))
            readonly property real cellWidth: (gridWidth - 16 * (columns - 1)) / columns

            ColumnLayout {
                id: column
                x: root.page.margin
                y: root.page.margin
                width: scroller.gridWidth
                spacing: 20

                Rectangle {
                    objectName: "dropBanner"
                    Layout.fillWidth: true
                    implicitHeight: bannerRow.implicitHeight + 32
                    radius: 12
                    color: "transparent"
                    border.width: 1
                    border.color: root.palette.outlineVariant
                    RowLayout {
                        id: bannerRow
                        anchors.fill: parent
                        anchors.margins: 16
                        spacing: 14
                        Glyph { name: "upload"; font.pixelSize: 28; color: root.palette.primary }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                text: root.t("把视频拖到窗口任意位置")
                                color: root.palette.onSurface
                                font.weight: Font.Medium
                                elide: Text.ElideRight
                            }
                            Label {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                text: root.t("MKV、MP4、TS、AVI 等常见格式都能播放，边看边出双语字幕")
                                color: root.palette.onSurfaceVariant
                                font.pixelSize: 12
                                wrapMode: Text.Wrap
                            }
                        }
                        Button {
                            objectName: "bannerChooseButton"
                            flat: true
                            text: root.t("选择文件")
                            onClicked: root.page.pick()
                        }
                    }
                }

                Label {
                    textFormat: Text.PlainText
                    text: root.t("继续观看")
                    color: root.palette.onSurface
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                }

                Grid {
                    objectName: "libraryGrid"
                    Layout.fillWidth: true
                    columns: scroller.columns
                    columnSpacing: 16
                    rowSpacing: 16
                    Repeater {
                        model: root.page.cards
                        delegate: VideoCard {
                            width: scroller.cellWidth
                            height: scroller.cellWidth / 1.25
                        }
                    }
                }
            }
        }
    }

    Component {
        id: tasksSection
        Flickable {
            id: tasksScroller
            contentWidth: width
            contentHeight: tasksColumn.implicitHeight + 2 * root.page.margin
            clip: true
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: tasksColumn
                x: root.page.margin
                y: root.page.margin
                width: tasksScroller.width - 2 * root.page.margin
                spacing: 12

                Label {
                    textFormat: Text.PlainText
                    text: root.t("翻译任务")
                    color: root.palette.onSurface
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                }
                Label {
                    objectName: "noTasksText"
                    textFormat: Text.PlainText
                    visible: taskRepeater.count === 0
                    text: root.t("没有进行中的整片翻译")
                    color: root.palette.onSurfaceVariant
                }
                Repeater {
                    id: taskRepeater
                    model: root.page.tasks
                    delegate: Rectangle {
                        id: taskCard
                        objectName: "taskCard"
                        required property int index
                        required property string title
                        required property real progress
                        required property string status
                        required property string action
                        Layout.fillWidth: true
                        implicitHeight: taskRow.implicitHeight + 28
                        radius: 12
                        color: root.palette.surfaceContainer
                        RowLayout {
                            id: taskRow
                            anchors.fill: parent
                            anchors.margins: 14
                            spacing: 12
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 6
                                Label {
                                    textFormat: Text.PlainText
                                    Layout.fillWidth: true
                                    text: title
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                    color: root.palette.onSurface
                                }
                                ProgressBar {
                                    Layout.fillWidth: true
                                    implicitHeight: 4
                                    from: 0
                                    to: 1
                                    value: progress
                                }
                                Label {
                                    objectName: "taskStatus"
                                    textFormat: Text.PlainText
                                    Layout.fillWidth: true
                                    text: status
                                    wrapMode: Text.Wrap
                                    color: root.palette.onSurfaceVariant
                                    font.pixelSize: 12
                                }
                            }
                            RoundButton {
                                objectName: "taskAction"
                                // A button's own "action" (its Action) would shadow the card's.
                                visible: taskCard.action !== ""
                                flat: true
                                contentItem: Glyph { name: taskCard.action; color: root.palette.onSurface }
                                ToolTip.visible: hovered
                                ToolTip.text: taskCard.action === "pause" ? root.t("暂停提前翻译") : root.t("继续提前翻译")
                                onClicked: taskCard.action === "pause" ? root.page.pauseRun(taskCard.index)
                                                                       : root.page.resumeRun(taskCard.index)
                            }
                        }
                    }
                }
            }
        }
    }
}
