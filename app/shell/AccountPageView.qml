import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// The account page as a full-window route: the app bar with the title over a
// scrolling body of the stale banner, the identity row, the placeholder or
// the load failure, the acquisition section and the account actions; two
// columns from 840 wide, one below. A pull past the top refreshes. Every
// decision is the page's (AccountPage).
Popup {
    id: route
    objectName: "accountRoute"

    property AppDialog appDialog
    property AccountPage page
    // The app's colour roles when the root provides them.
    readonly property var appPalette: typeof appState !== "undefined" && appState ? appState.palette : null

    modal: true
    dim: false
    focus: true
    closePolicy: Popup.CloseOnEscape
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    padding: 0
    margins: 0

    background: Rectangle {
        color: route.appPalette ? route.appPalette.surface : route.Material.backgroundColor
    }

    // ---- the account building blocks

    // A page with a top app bar showing the title; `back` is its back button.
    component AccountScaffold: ColumnLayout {
        property string title
        default property alias body: bodyHolder.data
        signal back()
        spacing: 0
        // The top app bar, in the page's own colours.
        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 56
            Layout.leftMargin: 4
            Layout.rightMargin: 16
            spacing: 4
            ToolButton {
                objectName: "accountBack"
                text: "\u2190"
                onClicked: back()
            }
            Label {
                objectName: "accountTitle"
                Layout.fillWidth: true
                text: title
                textFormat: Text.PlainText
                font.pixelSize: 22
                elide: Text.ElideRight
            }
        }
        Item {
            id: bodyHolder
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }

    // A rounded card holding its content with the given inset.
    component AccountSection: Rectangle {
        property real inset: 0
        default property alias content: holder.data
        readonly property var pal: typeof appState !== "undefined" && appState ? appState.palette : null
        Layout.fillWidth: true
        implicitHeight: holder.implicitHeight + 2 * inset
        radius: 16
        clip: true
        color: pal ? pal.surfaceContainerHigh : Qt.rgba(0.5, 0.5, 0.5, 0.12)
        ColumnLayout {
            id: holder
            x: inset
            y: inset
            width: parent.width - 2 * inset
            spacing: 0
        }
    }

    // A tappable row: title, optional subtitle and a trailing icon.
    component AccountActionRow: ItemDelegate {
        id: row
        property string title
        property string subtitle
        property bool destructive: false
        property bool external: false
        property var tapAction: null
        readonly property var pal: typeof appState !== "undefined" && appState ? appState.palette : null
        readonly property color errorColor: pal ? pal.error : Material.color(Material.Red, Material.Shade700)
        Layout.fillWidth: true
        implicitHeight: Math.max(56, rowContent.implicitHeight + 24)
        leftPadding: 16
        rightPadding: 16
        topPadding: 12
        bottomPadding: 12
        onClicked: if (tapAction) tapAction()
        contentItem: RowLayout {
            id: rowContent
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: row.title
                    textFormat: Text.PlainText
                    font.pixelSize: 16
                    color: row.destructive ? row.errorColor
                         : !row.tapAction ? row.Material.hintTextColor : row.Material.foreground
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "accountRowSubtitle"
                    Layout.fillWidth: true
                    visible: row.subtitle !== ""
                    text: row.subtitle
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    color: row.Material.hintTextColor
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                }
            }
            Label {
                textFormat: Text.PlainText
                visible: !row.destructive
                text: row.external ? "\u2197" : "\u203A"
                font.pixelSize: 17
                color: row.Material.hintTextColor
            }
        }
    }

    // A filled (primary) or text button, at least 48 x 50.
    component AccountButton: Button {
        property bool primary: false
        property bool subtle: false
        flat: !primary
        highlighted: primary
        font.pixelSize: subtle ? 13 : 14
        Material.foreground: subtle ? Material.hintTextColor : undefined
        implicitWidth: Math.max(48, implicitContentWidth + leftPadding + rightPadding)
        implicitHeight: Math.max(50, implicitContentHeight + topPadding + bottomPadding)
    }

    // A label and its value: side by side from 310 wide, else stacked.
    component AccountDetailRow: GridLayout {
        property string label
        property string value
        readonly property bool sideBySide: width >= 310
        columns: sideBySide ? 2 : 1
        columnSpacing: 12
        rowSpacing: 4
        Layout.topMargin: 5
        Layout.bottomMargin: 5
        Label {
            text: label
            textFormat: Text.PlainText
            font.pixelSize: 14
            color: Material.hintTextColor
            Layout.maximumWidth: sideBySide ? (parent.width - 12) / 2 : parent.width
            wrapMode: Text.Wrap
        }
        Label {
            text: value
            textFormat: Text.PlainText
            font.pixelSize: 14
            Layout.fillWidth: true
            horizontalAlignment: sideBySide ? Text.AlignRight : Text.AlignLeft
            wrapMode: Text.Wrap
        }
    }

    contentItem: AccountScaffold {
        title: route.page.title
        onBack: route.page.close()

        Flickable {
            id: scroll
            objectName: "accountBody"
            anchors.fill: parent
            readonly property bool twoColumns: route.page.twoColumns(width)
            readonly property real topInset: twoColumns ? 4 : 8
            readonly property real sideInset: twoColumns ? 24 : 20
            contentWidth: width
            contentHeight: columns.implicitHeight + topInset + (twoColumns ? 24 : 28)
            boundsBehavior: Flickable.DragOverBounds
            clip: true
            ScrollBar.vertical: ScrollBar { }
            // A pull past the top refreshes the account.
            onDragEnded: if (contentY < -64) route.page.pullToRefresh()

            BusyIndicator {
                objectName: "accountRefreshing"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 4
                width: 32
                height: 32
                running: route.page.refreshing
                visible: running
            }

            RowLayout {
                id: columns
                readonly property real maxWidth: scroll.twoColumns ? 1040 : 600
                width: Math.min(maxWidth, scroll.width - 2 * scroll.sideInset)
                x: (scroll.width - width) / 2
                y: scroll.topInset
                spacing: 20
                visible: route.page.signedIn

                ColumnLayout {
                    objectName: "accountLeftColumn"
                    Layout.preferredWidth: scroll.twoColumns ? 400 : columns.width
                    Layout.maximumWidth: scroll.twoColumns ? 400 : columns.width
                    Layout.alignment: Qt.AlignTop
                    spacing: 20

                    Rectangle {
                        objectName: "accountStale"
                        visible: route.page.showStale
                        Layout.fillWidth: true
                        implicitHeight: staleRow.implicitHeight + 8
                        radius: 12
                        readonly property color errorColor: route.appPalette ? route.appPalette.error
                                                                             : Material.color(Material.Red)
                        color: Qt.rgba(errorColor.r, errorColor.g, errorColor.b, 0.16)
                        RowLayout {
                            id: staleRow
                            x: 12
                            y: 4
                            width: parent.width - 16
                            spacing: 10
                            Label {
                                textFormat: Text.PlainText
                                text: "\u26A0"
                                font.pixelSize: 18
                                color: parent.parent.errorColor
                            }
                            Label {
                                objectName: "accountStaleText"
                                Layout.fillWidth: true
                                text: route.page.staleText
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: parent.parent.errorColor
                            }
                            Button {
                                objectName: "accountStaleRetry"
                                flat: true
                                text: route.page.retryText
                                Material.foreground: parent.parent.errorColor
                                onClicked: route.page.retry()
                            }
                        }
                    }

                    RowLayout {
                        objectName: "accountIdentity"
                        Layout.fillWidth: true
                        Layout.leftMargin: 4
                        Layout.rightMargin: 4
                        Layout.topMargin: 8
                        Layout.bottomMargin: 8
                        spacing: 10
                        Label {
                            textFormat: Text.PlainText
                            text: "\u263A"
                            font.pixelSize: 20
                            color: Material.hintTextColor
                        }
                        Label {
                            objectName: "accountIdentityText"
                            Layout.fillWidth: true
                            text: route.page.identityText
                            textFormat: Text.PlainText
                            font.pixelSize: 16
                            elide: Text.ElideRight
                        }
                    }

                    AccountSection {
                        objectName: "accountPlaceholder"
                        visible: route.page.showPlaceholder
                        inset: 16
                        Repeater {
                            model: [180, 70, 140, -1, 220]
                            Rectangle {
                                required property int modelData
                                Layout.topMargin: 6
                                Layout.bottomMargin: 6
                                Layout.preferredWidth: modelData < 0 ? parent.width : Math.min(modelData, parent.width)
                                Layout.alignment: Qt.AlignLeft
                                height: 14
                                radius: 7
                                color: route.appPalette ? route.appPalette.surfaceContainerHighest
                                                        : Qt.rgba(0.5, 0.5, 0.5, 0.24)
                            }
                        }
                    }

                    AccountSection {
                        objectName: "accountLoadFailure"
                        visible: route.page.showLoadFailure
                        inset: 16
                        Label {
                            Layout.fillWidth: true
                            text: route.page.loadFailedText
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                        }
                        AccountButton {
                            objectName: "accountLoadRetry"
                            text: route.page.retryText
                            onClicked: route.page.retry()
                        }
                    }

                    // The acquisition section's place in one column.
                    Item {
                        id: narrowSlot
                        Layout.fillWidth: true
                        visible: !scroll.twoColumns && route.page.showAcquisition
                        implicitHeight: acquisition.implicitHeight
                    }

                    AccountSection {
                        objectName: "accountActions"
                        AccountActionRow {
                            objectName: "account-signout"
                            title: route.page.signOutText
                            tapAction: function () { route.page.signOut() }
                        }
                        Rectangle {
                            Layout.fillWidth: true
                            Layout.leftMargin: 16
                            Layout.rightMargin: 16
                            height: 1
                            color: route.appPalette ? route.appPalette.outlineVariant : Qt.rgba(0.5, 0.5, 0.5, 0.3)
                        }
                        AccountActionRow {
                            objectName: "account-delete"
                            title: route.page.deleteText
                            destructive: true
                            tapAction: function () { route.page.deleteAccount() }
                        }
                    }
                }

                ColumnLayout {
                    objectName: "accountRightColumn"
                    visible: scroll.twoColumns
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    spacing: 20
                    Item {
                        id: wideSlot
                        Layout.fillWidth: true
                        visible: route.page.showAcquisition
                        implicitHeight: acquisition.implicitHeight
                    }
                }
            }
        }
    }

    AccountSection {
        id: acquisition
        objectName: "accountAcquisition"
        parent: scroll.twoColumns ? wideSlot : narrowSlot
        width: parent ? parent.width : 0
        visible: route.page.showAcquisition
        AccountActionRow {
            objectName: "account-acquisition"
            title: route.page.acquisitionTitle
            subtitle: route.page.acquisitionSubtitle
            tapAction: function () { route.page.openSurvey() }
        }
    }
}
