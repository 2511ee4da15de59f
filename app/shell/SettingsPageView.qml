import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvelle

// The settings page: a top bar, the navigation column and the rows of the
// shown section. `page` reads and writes the settings; this file lays out.
Item {
    id: root
    objectName: "settingsPage"

    required property SettingsPage page

    function t(source, values) {
        UiLocale.locale
        return UiLocale.tr(source, values === undefined ? [] : values)
    }

    Component.onCompleted: page.view = root

    implicitWidth: 600
    implicitHeight: 560

    component Glyph: Label {
        property string name
        textFormat: Text.PlainText
        font.pixelSize: 18
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        Layout.preferredWidth: 24
        text: {
            switch (name) {
            case "tune": return "\u2630"
            case "subtitles": return "\u33C4"
            case "account": return "\u263A"
            case "info": return "\u24D8"
            case "language": return "\u2609"
            case "dark": return "\u263E"
            case "translate": return "\u6587"
            case "sparkle": return "\u2728"
            case "login": return "\u2794"
            case "chevron": return "\u203A"
            case "close": return "\u2715"
            default: return ""
            }
        }
    }

    // A row with an icon, a title, an optional second line and a trailing item.
    component SettingRow: ItemDelegate {
        id: settingRow
        property string glyph
        property string title
        property string detail
        property bool chevron: true
        default property alias trailing: trailingHolder.data
        Layout.fillWidth: true
        contentItem: RowLayout {
            spacing: 16
            Glyph { name: settingRow.glyph }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: settingRow.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "detail"
                    visible: settingRow.detail !== ""
                    Layout.fillWidth: true
                    text: settingRow.detail
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: root.Material.hintTextColor
                }
            }
            Item {
                id: trailingHolder
                implicitWidth: childrenRect.width
                implicitHeight: childrenRect.height
            }
            Glyph { visible: settingRow.chevron; name: "chevron" }
        }
    }

    component Heading: Label {
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.topMargin: 12
        Layout.bottomMargin: 4
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: Font.Medium
        color: root.Material.accent
    }

    component NavRow: ItemDelegate {
        id: nav
        property string glyph
        property int index: -1
        Layout.fillWidth: true
        implicitHeight: 40
        highlighted: index >= 0 && root.page.section === index
        contentItem: RowLayout {
            spacing: 10
            Glyph { name: nav.glyph }
            Label {
                Layout.fillWidth: true
                text: nav.text
                textFormat: Text.PlainText
                elide: Text.ElideRight
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // ---- top bar
        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 56
            Layout.leftMargin: 16
            Layout.rightMargin: 8
            Label {
                objectName: "settingsTitle"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: root.t("设置")
                font.pixelSize: 20
            }
            ToolButton {
                objectName: "settingsClose"
                visible: root.page.inDialog
                text: "\u2715"
                ToolTip.visible: hovered
                ToolTip.text: root.t("关闭")
                onClicked: root.page.close()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            // ---- navigation
            Rectangle {
                Layout.preferredWidth: 144
                Layout.fillHeight: true
                color: Qt.tint(root.Material.dialogColor, root.Material.theme === Material.Dark ? "#10ffffff" : "#0a000000")
                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 4
                    spacing: 0
                    NavRow { objectName: "navGeneral"; glyph: "tune"; index: 0; text: root.t("通用"); onClicked: root.page.selectSection(0) }
                    NavRow { objectName: "navSubtitles"; glyph: "subtitles"; index: 1; text: root.t("字幕"); onClicked: root.page.selectSection(1) }
                    NavRow { objectName: "navAccount"; glyph: "account"; index: 2; text: root.t("账号"); onClicked: root.page.selectSection(2) }
                    NavRow { objectName: "navAbout"; glyph: "info"; text: root.t("关于"); onClicked: root.page.openAbout() }
                    Item { Layout.fillHeight: true }
                }
            }
            Rectangle {
                Layout.preferredWidth: 1
                Layout.fillHeight: true
                color: root.Material.dividerColor
            }

            // ---- the shown section
            Flickable {
                id: rows
                Layout.fillWidth: true
                Layout.fillHeight: true
                contentWidth: width
                contentHeight: sections.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { }

                ColumnLayout {
                    id: sections
                    width: rows.width
                    spacing: 0

                    // General
                    ColumnLayout {
                        objectName: "sectionGeneral"
                        visible: root.page.section === 0
                        Layout.fillWidth: true
                        spacing: 0
                        SettingRow {
                            objectName: "uiLanguageRow"
                            glyph: "language"
                            title: root.t("界面语言")
                            detail: root.page.uiLanguageLine
                            onClicked: root.page.pickUiLanguage()
                        }
                        SettingRow {
                            objectName: "appearanceRow"
                            glyph: "dark"
                            title: root.t("外观")
                            detail: root.page.appearanceLine
                            onClicked: root.page.pickAppearance()
                        }
                    }

                    // Subtitles
                    ColumnLayout {
                        objectName: "sectionSubtitles"
                        visible: root.page.section === 1
                        Layout.fillWidth: true
                        spacing: 0
                        Heading { text: root.t("字幕") }
                        SettingRow {
                            objectName: "subtitleLanguageRow"
                            glyph: "translate"
                            title: root.t("字幕语言")
                            detail: root.page.subtitleLanguageLine
                            chevron: false
                            onClicked: root.page.pickSubtitleLanguage()
                        }
                        SettingRow {
                            objectName: "displayModeRow"
                            glyph: "subtitles"
                            title: root.t("显示方式")
                            chevron: false
                            ComboBox {
                                id: modeBox
                                objectName: "displayModeBox"
                                flat: true
                                textRole: "text"
                                valueRole: "value"
                                model: [
                                    { value: "bilingual", text: root.t("双语") },
                                    { value: "translated", text: root.t("译文") },
                                    { value: "source", text: root.t("原文") }
                                ]
                                currentIndex: {
                                    const mode = root.page.subtitleMode
                                    return mode === "translated" ? 1 : (mode === "source" ? 2 : 0)
                                }
                                onActivated: (index) => root.page.chooseSubtitleMode(index >= 0 ? model[index].value : "")
                            }
                        }
                        SettingRow {
                            objectName: "autoTranslateRow"
                            glyph: "sparkle"
                            title: root.t("打开视频后自动翻译")
                            chevron: false
                            onClicked: root.page.setAutoTranslate(!root.page.autoTranslate)
                            Switch {
                                objectName: "autoTranslateSwitch"
                                checked: root.page.autoTranslate
                                onToggled: {
                                    root.page.setAutoTranslate(checked)
                                    checked = Qt.binding(() => root.page.autoTranslate)
                                }
                            }
                        }
                    }

                    // Account
                    ColumnLayout {
                        objectName: "sectionAccount"
                        visible: root.page.section === 2
                        Layout.fillWidth: true
                        spacing: 0
                        Heading { text: root.t("账号") }
                        SettingRow {
                            objectName: "signInRow"
                            visible: !root.page.signedIn
                            enabled: !root.page.signingIn
                            glyph: "login"
                            title: root.t("登录 / 注册")
                            detail: root.t("登录后可以翻译任意视频")
                            chevron: false
                            onClicked: root.page.signIn()
                            BusyIndicator {
                                objectName: "signInProgress"
                                visible: root.page.signingIn
                                running: visible
                                width: 20
                                height: 20
                                padding: 0
                                Accessible.name: root.t("正在登录…")
                            }
                        }
                        ItemDelegate {
                            objectName: "accountTile"
                            visible: root.page.signedIn
                            Layout.fillWidth: true
                            contentItem: RowLayout {
                                spacing: 16
                                Rectangle {
                                    implicitWidth: 40
                                    implicitHeight: 40
                                    radius: 20
                                    color: root.Material.accent
                                    Label {
                                        objectName: "accountInitial"
                                        anchors.centerIn: parent
                                        text: root.page.accountInitial
                                        textFormat: Text.PlainText
                                        color: "white"
                                        font.pixelSize: 16
                                        font.weight: Font.Medium
                                    }
                                }
                                Label {
                                    objectName: "accountTitle"
                                    Layout.fillWidth: true
                                    text: root.page.accountTitle
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }
                                Glyph { name: "chevron" }
                            }
                            onClicked: root.page.openAccount()
                        }
                    }
                }
            }
        }
    }
}
