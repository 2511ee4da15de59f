/*
 * Gives out the application's wording, mostly by handing a Simplified Chinese source text to `tr`
 * at the moment of the call. The first part is plain lookups; the second picks a text by segment
 * phase, stop reason or whole-video progress, fills in numbers and names, and often builds on
 * sibling methods. Nothing is cached, so a string fetched before a change of UI locale stays in
 * the old language until the caller asks again. The source text is also the lookup key: reword it
 * without updating the table and users of other locales see the Chinese.
 */
#include "app/core/i18n/ui_text.h"

#include "app/core/i18n/ui_locale.h"
#include "ov_protocol/window_grid.h"

#include <chrono>
#include <cmath>

namespace orvelle {

namespace {

// Joins parts that are looked up separately, such as a segment's number and its state. It is added
// after the lookup, so it is the same in each UI locale; a dot inside a source text belongs to
// that entry.
const QString kDot = QStringLiteral(" · ");

}  // namespace

// Menu bar
QString UiText::menuAbout() { return tr(QStringLiteral("关于 Orvelle")); }
// The ellipsis is part of the lookup key. 账户… here, 账户 in accountPage and 账号 in account are three
// separate entries, so a translation given to one does not reach the others; menuCheckForUpdates
// and checkForUpdates differ in the same way.
QString UiText::menuAccount() { return tr(QStringLiteral("账户…")); }
QString UiText::menuAiOff() { return tr(QStringLiteral("关闭 AI 字幕")); }
QString UiText::menuAiOn() { return tr(QStringLiteral("开启 AI 字幕")); }
// The ten seconds are written into the text instead of being passed as a value. A different seek
// step needs new source texts and translations here, in menuForward10 and in seekTen.
QString UiText::menuBack10() { return tr(QStringLiteral("后退 10 秒")); }
QString UiText::menuBringAllToFront() { return tr(QStringLiteral("前置全部窗口")); }
QString UiText::menuCheckForUpdates() { return tr(QStringLiteral("检查更新…")); }
QString UiText::menuClearRecent() { return tr(QStringLiteral("清除菜单")); }
QString UiText::menuCloseWindow() { return tr(QStringLiteral("关闭窗口")); }
QString UiText::menuContactSupport() { return tr(QStringLiteral("联系支持…")); }
QString UiText::menuEnterFullScreen() { return tr(QStringLiteral("进入全屏幕")); }
QString UiText::menuExitFullScreen() { return tr(QStringLiteral("退出全屏幕")); }
QString UiText::menuExportSubtitles() { return tr(QStringLiteral("导出字幕…")); }
QString UiText::menuFile() { return tr(QStringLiteral("文件")); }
QString UiText::menuForward10() { return tr(QStringLiteral("前进 10 秒")); }
QString UiText::menuHelp() { return tr(QStringLiteral("帮助")); }
QString UiText::menuHide() { return tr(QStringLiteral("隐藏 Orvelle")); }
QString UiText::menuHideOthers() { return tr(QStringLiteral("隐藏其他")); }
QString UiText::menuHidePanel() { return tr(QStringLiteral("隐藏翻译面板")); }
QString UiText::menuKeyboardShortcuts() { return tr(QStringLiteral("键盘快捷键")); }
QString UiText::menuMinimize() { return tr(QStringLiteral("最小化")); }
QString UiText::menuOpen() { return tr(QStringLiteral("打开…")); }
QString UiText::menuOpenRecent() { return tr(QStringLiteral("最近打开")); }
QString UiText::menuPause() { return tr(QStringLiteral("暂停")); }
QString UiText::menuPlay() { return tr(QStringLiteral("继续播放")); }
QString UiText::menuPlayback() { return tr(QStringLiteral("播放")); }
QString UiText::menuQuit() { return tr(QStringLiteral("退出 Orvelle")); }
QString UiText::menuServices() { return tr(QStringLiteral("服务")); }
QString UiText::menuSettings() { return tr(QStringLiteral("设置…")); }
QString UiText::menuShowAll() { return tr(QStringLiteral("全部显示")); }
QString UiText::menuShowPanel() { return tr(QStringLiteral("显示翻译面板")); }
QString UiText::menuSignIn() { return tr(QStringLiteral("登录…")); }
QString UiText::menuSubtitles() { return tr(QStringLiteral("字幕")); }
QString UiText::menuSubtitleSettings() { return tr(QStringLiteral("字幕设置…")); }
QString UiText::menuWindow() { return tr(QStringLiteral("窗口")); }
QString UiText::menuZoom() { return tr(QStringLiteral("缩放")); }

// Desktop shell: library page, drop zone, settings, help, updates, dialogs
QString UiText::about() { return tr(QStringLiteral("关于")); }
QString UiText::account() { return tr(QStringLiteral("账号")); }
QString UiText::accountPage() { return tr(QStringLiteral("账户")); }
QString UiText::adBlock() { return tr(QStringLiteral("拦截广告和弹窗")); }
QString UiText::appearance() { return tr(QStringLiteral("外观")); }
QString UiText::appearanceDark() { return tr(QStringLiteral("深色")); }
QString UiText::appearanceLight() { return tr(QStringLiteral("浅色")); }
QString UiText::aspectStretch() { return tr(QStringLiteral("拉伸")); }
QString UiText::audioTrack() { return tr(QStringLiteral("音轨")); }
QString UiText::autoTranslate() { return tr(QStringLiteral("打开视频后自动翻译")); }
QString UiText::browserSection() { return tr(QStringLiteral("浏览器")); }
QString UiText::cancelSignIn() { return tr(QStringLiteral("取消登录")); }
QString UiText::checkForUpdates() { return tr(QStringLiteral("检查更新")); }
QString UiText::contactSupport() { return tr(QStringLiteral("联系支持")); }
QString UiText::continueWatching() { return tr(QStringLiteral("继续观看")); }
QString UiText::dropAnywhere() { return tr(QStringLiteral("把视频拖到窗口任意位置")); }
QString UiText::dropFormats() { return tr(QStringLiteral("MKV、MP4、TS、AVI 等常见格式都能播放，边看边出双语字幕")); }
QString UiText::editHomeSites() { return tr(QStringLiteral("编辑常用网站")); }
QString UiText::exitFullscreen() { return tr(QStringLiteral("退出全屏")); }
QString UiText::faq() { return tr(QStringLiteral("常见问题")); }
QString UiText::followSystem() { return tr(QStringLiteral("跟随系统")); }
QString UiText::fullscreen() { return tr(QStringLiteral("全屏")); }
QString UiText::gotIt() { return tr(QStringLiteral("知道了")); }
QString UiText::later() { return tr(QStringLiteral("以后再说")); }
QString UiText::library() { return tr(QStringLiteral("媒体库")); }
QString UiText::modeBilingual() { return tr(QStringLiteral("双语")); }
QString UiText::modeSource() { return tr(QStringLiteral("原文")); }
QString UiText::modeTranslated() { return tr(QStringLiteral("译文")); }
QString UiText::moreLanguages() { return tr(QStringLiteral("更多语言")); }
QString UiText::mute() { return tr(QStringLiteral("静音")); }
QString UiText::newVersionBadge() { return tr(QStringLiteral("有新版本")); }
QString UiText::noTranslationTasks() { return tr(QStringLiteral("没有进行中的整片翻译")); }
QString UiText::openLocal() { return tr(QStringLiteral("打开本地视频")); }
QString UiText::pickFileFailed() { return tr(QStringLiteral("没能读取所选文件，请重试或换一个文件")); }
QString UiText::pickNotMediaFile() { return tr(QStringLiteral("这个文件不是视频或音频，请选择视频或音频文件")); }
QString UiText::playPause() { return tr(QStringLiteral("播放/暂停")); }
QString UiText::privacyPolicy() { return tr(QStringLiteral("隐私政策")); }
QString UiText::searchEngine() { return tr(QStringLiteral("搜索引擎")); }
QString UiText::seekTen() { return tr(QStringLiteral("快退/快进 10 秒")); }
QString UiText::shortcuts() { return tr(QStringLiteral("快捷键")); }
QString UiText::signedInAs() { return tr(QStringLiteral("已登录")); }
QString UiText::subtitleLanguage() { return tr(QStringLiteral("字幕语言")); }
QString UiText::targetLanguageChangeLater() { return tr(QStringLiteral("之后可以随时在字幕面板里改。")); }
QString UiText::targetLanguageQuestion() { return tr(QStringLiteral("字幕翻译成哪种语言？")); }
QString UiText::termsOfService() { return tr(QStringLiteral("用户协议")); }
QString UiText::toggleCaptions() { return tr(QStringLiteral("显示/隐藏字幕")); }
QString UiText::translationPanel() { return tr(QStringLiteral("翻译面板")); }
QString UiText::translationTasks() { return tr(QStringLiteral("翻译任务")); }
QString UiText::uiLanguage() { return tr(QStringLiteral("界面语言")); }
QString UiText::upToDate() { return tr(QStringLiteral("已是最新版本")); }
QString UiText::update() { return tr(QStringLiteral("更新")); }
QString UiText::updateCheckFailed() { return tr(QStringLiteral("检查更新失败，请检查网络后重试")); }
QString UiText::updateNow() { return tr(QStringLiteral("立即更新")); }
QString UiText::updateRequired() { return tr(QStringLiteral("需要更新才能继续使用")); }
QString UiText::view() { return tr(QStringLiteral("查看")); }
QString UiText::volume() { return tr(QStringLiteral("音量")); }

// Player screen
QString UiText::aspect() { return tr(QStringLiteral("画面")); }
QString UiText::aspectFill() { return tr(QStringLiteral("裁剪填满")); }
QString UiText::aspectFit() { return tr(QStringLiteral("适应")); }
QString UiText::audioRecognition() { return tr(QStringLiteral("音频识别")); }
QString UiText::backToPage() { return tr(QStringLiteral("回到网页")); }
QString UiText::captionsHidden() { return tr(QStringLiteral("字幕已隐藏")); }
// windowStatus and segmentStatus repeat this source text, so all three read the same table entry.
// Rewording only this one splits them: the new text needs its own entry and the other two keep the
// old wording.
QString UiText::captionsReady() { return tr(QStringLiteral("字幕已就绪")); }
QString UiText::captionsReadyPressPlay() { return tr(QStringLiteral("字幕已就绪，继续播放后显示")); }
QString UiText::captionsShown() { return tr(QStringLiteral("字幕已显示")); }
QString UiText::chooseFile() { return tr(QStringLiteral("选择文件")); }
QString UiText::detectingVideo() { return tr(QStringLiteral("正在识别视频，请稍候再点翻译")); }
QString UiText::durationLabel() { return tr(QStringLiteral("时长")); }
QString UiText::fileInfo() { return tr(QStringLiteral("文件信息")); }
QString UiText::fileName() { return tr(QStringLiteral("文件名")); }
QString UiText::fileSize() { return tr(QStringLiteral("大小")); }
QString UiText::fingerprinting() { return tr(QStringLiteral("正在准备…")); }
QString UiText::hideCaptions() { return tr(QStringLiteral("隐藏字幕")); }
QString UiText::importSubtitleFile() { return tr(QStringLiteral("导入 SRT 或 VTT")); }
QString UiText::leaveAndStop() { return tr(QStringLiteral("离开并停止")); }
QString UiText::leaveWholeVideoTitle() { return tr(QStringLiteral("离开播放页？")); }
QString UiText::locked() { return tr(QStringLiteral("已锁定，点按锁图标解锁")); }
QString UiText::loginToTranslate() { return tr(QStringLiteral("登录后翻译")); }
QString UiText::more() { return tr(QStringLiteral("更多")); }
QString UiText::noAudioTrack() { return tr(QStringLiteral("这个视频没有声音，无法翻译")); }
QString UiText::off() { return tr(QStringLiteral("关")); }
QString UiText::openSlow() { return tr(QStringLiteral("视频加载太慢，可能是网络问题")); }
QString UiText::pauseWholeVideo() { return tr(QStringLiteral("暂停提前翻译")); }
QString UiText::playbackError() { return tr(QStringLiteral("无法播放这个视频")); }
// This text and rememberedTrackMissing both say that the source has already been switched, so they
// are true only once the other source is in use.
QString UiText::rememberedAudioMissing() { return tr(QStringLiteral("上次选的是音频识别，这个视频用不了，已改用视频字幕")); }
QString UiText::rememberedTrackMissing() { return tr(QStringLiteral("上次选的是视频字幕，这个视频没有，已改用音频识别")); }
QString UiText::remoteNotTranslatable() { return tr(QStringLiteral("这个来源暂不支持翻译")); }
QString UiText::resolution() { return tr(QStringLiteral("分辨率")); }
// leaveWholeVideoBody quotes this label inside its own source text. Reword one without the other
// and the message there names a label that no longer exists; the translations of the two must
// agree as well.
QString UiText::resumeWholeVideo() { return tr(QStringLiteral("继续提前翻译")); }
QString UiText::retryWholeVideoGaps() { return tr(QStringLiteral("重试缺的段")); }
QString UiText::sampleCaptions() { return tr(QStringLiteral("示例字幕 · 登录后可翻译任意视频")); }
QString UiText::settings() { return tr(QStringLiteral("设置")); }
QString UiText::showCaptions() { return tr(QStringLiteral("显示字幕")); }
QString UiText::showTranslation() { return tr(QStringLiteral("显示译文")); }
QString UiText::sidecarSubtitles() { return tr(QStringLiteral("外挂字幕")); }
QString UiText::signInFailed() { return tr(QStringLiteral("登录没有完成，请重试")); }
QString UiText::sourceOnlyNow() { return tr(QStringLiteral("当前只显示原文")); }
QString UiText::speed() { return tr(QStringLiteral("播放速度")); }
QString UiText::startOver() { return tr(QStringLiteral("从头播放")); }
QString UiText::startTranslation() { return tr(QStringLiteral("开始翻译")); }
QString UiText::startWholeVideo() { return tr(QStringLiteral("开始提前翻译")); }
QString UiText::statusIdentity() { return tr(QStringLiteral("文件识别中…")); }
QString UiText::stayHere() { return tr(QStringLiteral("留在这里")); }
QString UiText::subtitlePosition() { return tr(QStringLiteral("位置")); }
QString UiText::trackUnavailable() { return tr(QStringLiteral("字幕文件不可用，请选择其他来源")); }
QString UiText::videoUndecodable() { return tr(QStringLiteral("这台设备解不了这个视频的画面")); }
QString UiText::videoUndecodableHint() { return tr(QStringLiteral("声音和翻译照常。换成 H.264 编码的版本就能看到画面")); }
QString UiText::wholeVideoContinuesInBackground() { return tr(QStringLiteral("整片翻译在后台继续，重新打开这个视频可查看进度")); }
QString UiText::wholeVideoDesktop() { return tr(QStringLiteral("可以最小化窗口，翻译会继续；翻译期间电脑不会自动睡眠")); }
QString UiText::wholeVideoHint() { return tr(QStringLiteral("提前准备整片字幕，观看时无需等待翻译")); }
QString UiText::wholeVideoShort() { return tr(QStringLiteral("整片翻译")); }

// Caption controls and subtitle panel
QString UiText::autoDetectHint() { return tr(QStringLiteral("自动识别在配乐、嘈杂内容上容易失败；已知语言时建议手动指定。")); }
QString UiText::captionsHiddenStatus() { return tr(QStringLiteral("字幕已隐藏（按 C 显示）")); }
QString UiText::checkingSources() { return tr(QStringLiteral("正在检查字幕来源")); }
QString UiText::missingSource() { return tr(QStringLiteral("（此字幕未包含原文）")); }
QString UiText::previewCue() { return tr(QStringLiteral("字幕预览 · 拖动可移动，滚轮调大小")); }
QString UiText::sameLanguageHint() { return tr(QStringLiteral("源语言和目标语言相同，译文可能与原文一样。")); }
QString UiText::sourceLanguage() { return tr(QStringLiteral("视频语言")); }
QString UiText::sourceSize() { return tr(QStringLiteral("原文大小")); }
QString UiText::subtitleSize() { return tr(QStringLiteral("字号")); }
QString UiText::translationSource() { return tr(QStringLiteral("翻译来源")); }

// Translation status and whole-video mode
QString UiText::captionsSlow() { return tr(QStringLiteral("网络较慢，可以先看，字幕好了会自动出现")); }
QString UiText::drmTrackRetry() { return tr(QStringLiteral("这个视频经过加密保护，只能翻译视频自带字幕；这次没读到字幕，请重试。")); }
QString UiText::inlineNoVideo() { return tr(QStringLiteral("没找到网页里的视频，先点播放再试")); }
QString UiText::inlineWaitAd() { return tr(QStringLiteral("广告结束后开始翻译")); }
QString UiText::inlineWaitPlay() { return tr(QStringLiteral("点播放后开始翻译")); }
QString UiText::liveStreamUnsupported() { return tr(QStringLiteral("目前直播只支持电脑浏览器扩展端")); }
// captionStatus calls this method and localSourceUnavailable, but windowStatus carries its own
// copies of both sentences. Change the wording in both places to keep the two displays alike.
QString UiText::localFileMissing() { return tr(QStringLiteral("视频文件已被系统清理，请重新选择文件")); }
QString UiText::localSourceUnavailable() { return tr(QStringLiteral("找不到原视频文件，它可能已被移动、删除，或不再允许访问。请重新选择文件")); }
QString UiText::pageVideoError() { return tr(QStringLiteral("网页里的视频放不出来，请刷新页面或换个视频再试")); }
QString UiText::prepFindAudio() { return tr(QStringLiteral("正在找视频的声音")); }
QString UiText::statusExtracting() { return tr(QStringLiteral("正在提取当前片段音频…")); }
QString UiText::statusFailed() { return tr(QStringLiteral("这段字幕生成失败，稍后会自动重试")); }
QString UiText::statusGap() { return tr(QStringLiteral("本段暂无字幕")); }
QString UiText::statusNoSpeech() { return tr(QStringLiteral("这段没有检测到人声，有人说话时会出字幕")); }
QString UiText::statusRecognizing() { return tr(QStringLiteral("正在识别并翻译…")); }
QString UiText::statusTranslating() { return tr(QStringLiteral("正在翻译当前片段…")); }
QString UiText::statusUploading() { return tr(QStringLiteral("正在上传音频…")); }
QString UiText::subtitlesSwitch() { return tr(QStringLiteral("AI 字幕")); }
QString UiText::translating() { return tr(QStringLiteral("翻译中")); }
QString UiText::wholeVideo() { return tr(QStringLiteral("整片提前翻译")); }
QString UiText::wholeVideoDone() { return tr(QStringLiteral("整片字幕已翻译完成")); }

// Sign-in and account
QString UiText::appleNoEmail() { return tr(QStringLiteral("Apple 没有提供邮箱，无法用 Apple 登录。请改用 Google 或邮箱验证码登录。")); }
QString UiText::appleUnavailableHere() { return tr(QStringLiteral("这台设备暂时无法用 Apple 登录，通常是系统设置里还没有登录 Apple 账户。可以在设置里登录后再试，或改用 Google、邮箱验证码登录。")); }
QString UiText::continueToDelete() { return tr(QStringLiteral("前往删除")); }
QString UiText::deleteAccount() { return tr(QStringLiteral("删除账号")); }
QString UiText::emailSignIn() { return tr(QStringLiteral("用邮箱验证码登录")); }
QString UiText::googleNoAccount() { return tr(QStringLiteral("这台设备上没有可用的 Google 账号，可以改用邮箱验证码登录。")); }
QString UiText::googleUnavailable() { return tr(QStringLiteral("这台设备无法使用 Google 登录，可以改用邮箱验证码登录。")); }
QString UiText::retry() { return tr(QStringLiteral("重试")); }
QString UiText::signIn() { return tr(QStringLiteral("登录 / 注册")); }
QString UiText::signingIn() { return tr(QStringLiteral("正在登录…")); }
QString UiText::signInOffline() { return tr(QStringLiteral("连不上 Orvelle，请检查网络连接后重试。")); }
QString UiText::signInToTranslate() { return tr(QStringLiteral("登录后开始翻译")); }
QString UiText::signOut() { return tr(QStringLiteral("退出登录")); }

// Home sites
QString UiText::add() { return tr(QStringLiteral("添加")); }
QString UiText::addSite() { return tr(QStringLiteral("添加网站")); }
QString UiText::addSiteHint() { return tr(QStringLiteral("输入网址，例如 example.com")); }
QString UiText::addSiteInvalid() { return tr(QStringLiteral("请输入网站地址，例如 example.com")); }
QString UiText::homeSitesAuto() { return tr(QStringLiteral("自动补充")); }
QString UiText::homeSitesHidden() { return tr(QStringLiteral("已隐藏")); }
QString UiText::homeSitesPinned() { return tr(QStringLiteral("常用网站")); }
QString UiText::homeSitesPinnedEmpty() { return tr(QStringLiteral("还没有固定的网站。在首页长按网站图标可以固定，也可以在下面添加。")); }
QString UiText::homeSitesRecent() { return tr(QStringLiteral("最近常去的网站")); }
QString UiText::homeSitesSuggested() { return tr(QStringLiteral("推荐网站")); }

// Texts that share an entry or whose wording is ours

QString UiText::subtitleSettings() { return menuSubtitles(); }
QString UiText::signInHint() { return tr(QStringLiteral("登录后可以翻译任意视频")); }
QString UiText::deleteAccountDetail() {
    return tr(QStringLiteral("删除账号会永久删除你的账号和个人数据，无法恢复。删除需要在 Orvelle 网站的账户页面完成。"));
}

// Texts built from values

QString UiText::chip(std::optional<WindowPhase> phase) {
    switch (phase.value_or(WindowPhase::lookup)) {
    case WindowPhase::lookup:
    case WindowPhase::extracting:
    case WindowPhase::submitting:
    case WindowPhase::waiting:
        return translating();
    case WindowPhase::ready:
        return menuSubtitles();
    case WindowPhase::noSpeech:
        return tr(QStringLiteral("无人声"));
    case WindowPhase::gap:
        return tr(QStringLiteral("本段暂无字幕"));
    case WindowPhase::failed:
        return tr(QStringLiteral("翻译出错"));
    }
    // Taken only by a value without a case above. The switch has no default label, which lets
    // compilers warn when WindowPhase gains an enumerator that is not handled here; such a value
    // reads as work in progress.
    return translating();
}

// The index counts from 0 and is shown from 1, so index 2 with phase waiting and no reason gives 第
// 3 段 · 识别中. A set reason wins over the phase, whatever that is, so even a segment that is ready
// shows the reason.
QString UiText::windowStatus(int index, std::optional<WindowPhase> phase, const std::optional<QString>& reason) {
    const QString head = tr(QStringLiteral("第 {0} 段"), {index + 1}) + kDot;
    // An unset optional is unequal to any string, so these comparisons need no check for a value
    // first. The two known codes must come before the general test below, which would otherwise
    // catch them.
    if (reason == QLatin1String("local_file_missing"))
        return head + tr(QStringLiteral("视频文件已被系统清理，请重新选择文件"));
    if (reason == QLatin1String("local_source_unavailable"))
        return head + tr(QStringLiteral("找不到原视频文件，它可能已被移动、删除，或不再允许访问。请重新选择文件"));
    // Tests for presence, not content: any other code, even an empty one, ends here. The code goes
    // into the brackets as it stands, without a lookup of its own.
    if (reason)
        return head + tr(QStringLiteral("已暂停自动翻译({0})"), {*reason});
    switch (phase.value_or(WindowPhase::lookup)) {
    case WindowPhase::lookup:
        return head + tr(QStringLiteral("查询中"));
    case WindowPhase::extracting:
        return head + tr(QStringLiteral("读取音频"));
    case WindowPhase::submitting:
        return head + tr(QStringLiteral("上传中"));
    case WindowPhase::waiting:
        return head + tr(QStringLiteral("识别中"));
    case WindowPhase::ready:
        return head + tr(QStringLiteral("字幕已就绪"));
    case WindowPhase::noSpeech:
        return head + tr(QStringLiteral("无人声"));
    case WindowPhase::gap:
        return head + tr(QStringLiteral("本段暂无字幕"));
    case WindowPhase::failed:
        return head + tr(QStringLiteral("出错"));
    }
    return head;
}

// Three reasons are checked before the phase and hide it. Any other reason is ignored and the
// phase decides, unlike in windowStatus: reason "quota" with phase waiting gives statusRecognizing
// here and 已暂停自动翻译(quota) there. The first flag is true for the three reasons and for failed, the
// last one for noSpeech and gap, and no result sets both. An empty result means there is no status
// to show, as for ready; callers must check for it.
std::optional<CaptionStatus> UiText::captionStatus(std::optional<WindowPhase> phase,
                                                   const std::optional<QString>& reason) {
    if (reason == QLatin1String("maintenance"))
        return CaptionStatus{true, maintenanceText(), false};
    if (reason == QLatin1String("local_file_missing"))
        return CaptionStatus{true, localFileMissing(), false};
    if (reason == QLatin1String("local_source_unavailable"))
        return CaptionStatus{true, localSourceUnavailable(), false};
    switch (phase.value_or(WindowPhase::lookup)) {
    case WindowPhase::lookup:
        return CaptionStatus{false, statusTranslating(), false};
    case WindowPhase::extracting:
        return CaptionStatus{false, statusExtracting(), false};
    case WindowPhase::submitting:
        return CaptionStatus{false, statusUploading(), false};
    case WindowPhase::waiting:
        return CaptionStatus{false, statusRecognizing(), false};
    case WindowPhase::ready:
        return std::nullopt;
    case WindowPhase::noSpeech:
        return CaptionStatus{false, statusNoSpeech(), true};
    case WindowPhase::gap:
        return CaptionStatus{false, statusGap(), true};
    case WindowPhase::failed:
        return CaptionStatus{true, statusFailed(), false};
    }
    return std::nullopt;
}

// none breaks out to the last line instead of returning, so it and any value without a case share
// the wording for captions not yet generated.
QString UiText::segmentStatus(SegmentStatus status) {
    switch (status) {
    case SegmentStatus::ready:
        return tr(QStringLiteral("字幕已就绪"));
    case SegmentStatus::pending:
        return tr(QStringLiteral("正在生成字幕…"));
    case SegmentStatus::none:
        break;
    }
    return tr(QStringLiteral("字幕尚未生成"));
}

// Two separate lookups joined by a line break, so the break is in neither source text and does not
// depend on a translation. The switch's name is filled in from subtitlesSwitch, so the quoted
// label follows that method in each UI locale.
QString UiText::captionsHiddenHint() {
    return tr(QStringLiteral("翻译仍在进行。")) + QLatin1Char('\n') +
           tr(QStringLiteral("要停止翻译，按 T 打开翻译面板，关掉「{0}」"), {subtitlesSwitch()});
}

QString UiText::leadOfPlayback(const QString& durationText) {
    return tr(QStringLiteral("领先播放 {0}"), {durationText});
}

// Whole minutes from 60 seconds on, rounded down by the integer division: 59 gives 59 秒, 60 gives
// 1 分钟, and 119 still gives 1 分钟, so the lead is not overstated. Zero and negative values take the
// seconds branch.
QString UiText::leadBy(qint64 seconds) {
    if (seconds > 59)
        return tr(QStringLiteral("领先 {0} 分钟"), {seconds / 60});
    return tr(QStringLiteral("领先 {0} 秒"), {seconds});
}

QString UiText::nextCueAt(const QString& clockText) {
    return tr(QStringLiteral("字幕已就绪，下一句在 {0}"), {clockText});
}

// Takes raw seconds, whereas nextCueAt, leadOfPlayback and resumedFrom expect a finished clock
// text. _clock drops the fraction: 3725.8 appears as 1:02:05.
QString UiText::audioEndedAt(double seconds) {
    return tr(QStringLiteral("这个文件从 {0} 起读不出音频，可能没下载完整或已损坏"), {_clock(seconds)});
}

QString UiText::resumedFrom(const QString& durationText) {
    return tr(QStringLiteral("已从 {0} 继续播放"), {durationText});
}

QString UiText::detectedAs(const QString& languageLabel) {
    return tr(QStringLiteral("识别为 {0}"), {_isolate(languageLabel)});
}

QString UiText::videoAlreadyInLanguage(const QString& languageLabel) {
    return tr(QStringLiteral("这个视频已是 {0}，字幕可能和原文一样"), {languageLabel});
}

// The first segment has its own wording without a number, so the placeholders move: the estimate
// is {0} there and {1} in the text for later segments. Index 2 with 8 seconds gives 正在识别第 3 段 · 约
// 8 秒后出字幕. The optional is tested for presence, so an estimate of 0 is still shown; pass nullopt
// to leave it out.
QString UiText::prepRecognize(int index, std::optional<int> estimateSeconds) {
    if (index == 0) {
        if (estimateSeconds)
            return tr(QStringLiteral("正在识别第一段 · 约 {0} 秒后出字幕"), {*estimateSeconds});
        return tr(QStringLiteral("正在识别第一段"));
    }
    if (estimateSeconds)
        return tr(QStringLiteral("正在识别第 {0} 段 · 约 {1} 秒后出字幕"), {index + 1, *estimateSeconds});
    return tr(QStringLiteral("正在识别第 {0} 段"), {index + 1});
}

// Same four-way choice as prepRecognize, with the percentage moving from {0} to {1}. A percentage
// of 0 is a value and shows as 0%, while nullopt drops the whole tail. The number is not clamped,
// so its range is up to the caller.
QString UiText::prepDownload(int index, std::optional<int> percent) {
    if (index == 0) {
        if (percent)
            return tr(QStringLiteral("正在下载开头的声音 · {0}%"), {*percent});
        return tr(QStringLiteral("正在下载开头的声音"));
    }
    if (percent)
        return tr(QStringLiteral("正在下载第 {0} 段的声音 · {1}%"), {index + 1, *percent});
    return tr(QStringLiteral("正在下载第 {0} 段的声音"), {index + 1});
}

QString UiText::wholeVideoPercent(int percent) {
    return tr(QStringLiteral("整片 {0}%"), {percent});
}

// At 40 percent, with 4 of 10 segments done and two other videos, this reads 整片 40% · 已完成 4/10 段 ·
// 另有 2 个视频在翻译. The tail is looked up on its own and left out when `others` is 0 or less.
QString UiText::wholeVideoNotice(const WholeVideoProgress& preparer, int others) {
    QString text;
    // The wording promises a pause after the current segment, so it needs both flags. With a pause
    // requested but no segment in flight there is nothing to wait for, and the usual count is
    // shown.
    if (preparer.pauseRequested && preparer.windowInFlight) {
        text = tr(QStringLiteral("整片 {0}% · 做完这一段后暂停"), {preparer.percent()});
    } else {
        // The total comes from the duration by way of the shared window grid and not from a
        // counter, so it follows any change in durationSeconds.
        text = tr(QStringLiteral("整片 {0}% · 已完成 {1}/{2} 段"),
                  {preparer.percent(), preparer.doneWindows,
                   qint64(windowCountForDuration(preparer.durationSeconds))});
    }
    if (others >= 1)
        text += kDot + tr(QStringLiteral("另有 {0} 个视频在翻译"), {others});
    return text;
}

// Maintenance is recognised by its reason code and checked first, so it wins even when a kind is
// set. An unset kind counts as other, which ends in the general service error, as would a value
// without a case. wholeVideoStopNotice and wholeVideoStoppedDetail fill the result into their own
// texts.
QString UiText::wholeVideoStopReason(const WholeVideoProgress& preparer) {
    if (preparer.stopReason == QLatin1String("maintenance"))
        return maintenanceText();
    switch (preparer.stopKind.value_or(WholeVideoStop::other)) {
    case WholeVideoStop::network:
        return tr(QStringLiteral("网络不稳定"));
    case WholeVideoStop::signIn:
        return tr(QStringLiteral("登录已失效，请重新登录"));
    case WholeVideoStop::audio:
        return tr(QStringLiteral("读不出这个文件的音频"));
    case WholeVideoStop::other:
        break;
    }
    return tr(QStringLiteral("服务暂时出错"));
}

// The reason is looked up first and filled in as finished text. Network trouble at 45 percent with
// 3 gaps gives 网络不稳定，已停止：完成 45%，缺 3 段。打开 App 可继续. Without gaps a separate text is used, so 缺 0 段
// does not appear.
QString UiText::wholeVideoStopNotice(const WholeVideoProgress& preparer) {
    const QString reason = wholeVideoStopReason(preparer);
    if (preparer.gaps > 0)
        return tr(QStringLiteral("{0}，已停止：完成 {1}%，缺 {2} 段。打开 App 可继续"),
                  {reason, preparer.percent(), preparer.gaps});
    return tr(QStringLiteral("{0}，已停止：完成 {1}%。打开 App 可继续"), {reason, preparer.percent()});
}

// Leaves out the percentage that wholeVideoStopNotice states, because wholeVideoRowText already
// puts it in front. Used alone, this text does not say how far the work got.
QString UiText::wholeVideoStoppedDetail(const WholeVideoProgress& preparer) {
    const QString reason = wholeVideoStopReason(preparer);
    if (preparer.gaps > 0)
        return tr(QStringLiteral("{0}，已停止 · 缺 {1} 段"), {reason, preparer.gaps});
    return tr(QStringLiteral("{0}，已停止"), {reason});
}

// The wording with gaps is an entry of its own and not wholeVideoDone with a tail, so a change to
// the plain sentence has to be repeated here.
QString UiText::wholeVideoDoneDetail(int gaps) {
    if (gaps <= 0)
        return wholeVideoDone();
    return tr(QStringLiteral("整片字幕已翻译完成，{0} 段没有翻出"), {gaps});
}

// Unreadable audio comes first: the text then names the point reached instead of claiming the
// whole video, and gaps before that point are not mentioned. A limit of 125 seconds is shown as
// 02:05.
QString UiText::wholeVideoDoneText(const WholeVideoProgress& preparer) {
    if (preparer.audioUnreadableAfter) {
        return tr(QStringLiteral("已翻译到 {0}，之后读不出这个文件的音频，可能没下载完整或已损坏"),
                  {_clock(*preparer.audioUnreadableAfter)});
    }
    return wholeVideoDoneDetail(preparer.gaps);
}

// `detail` is used only while running or paused; done and stopped supply their own text and ignore
// it. Done is also the one state without the percentage in front. At 40 percent a running video
// gives 整片 40%, the separator and the detail.
QString UiText::wholeVideoRowText(const WholeVideoProgress& preparer, const QString& detail) {
    switch (preparer.state) {
    case WholeVideoState::done:
        return wholeVideoDoneText(preparer);
    case WholeVideoState::stopped:
        return wholeVideoPercent(preparer.percent()) + kDot + wholeVideoStoppedDetail(preparer);
    case WholeVideoState::paused:
    case WholeVideoState::running:
        break;
    }
    return wholeVideoPercent(preparer.percent()) + kDot + detail;
}

// Empty for done, so a finished video has no chip. While running, the pausing text depends on the
// same two flags as in wholeVideoNotice, so the two change over together; a pause requested with
// no segment in flight still reads as 提前翻译.
std::optional<QString> UiText::wholeVideoChip(const WholeVideoProgress& preparer) {
    const int percent = preparer.percent();
    switch (preparer.state) {
    case WholeVideoState::done:
        return std::nullopt;
    case WholeVideoState::running:
        if (preparer.pauseRequested && preparer.windowInFlight)
            return tr(QStringLiteral("正在暂停… {0}%"), {percent});
        return tr(QStringLiteral("提前翻译 {0}%"), {percent});
    case WholeVideoState::paused:
        return tr(QStringLiteral("提前翻译已暂停 {0}%"), {percent});
    case WholeVideoState::stopped:
        return tr(QStringLiteral("提前翻译已停止 {0}%"), {percent});
    }
    return std::nullopt;
}

// Adjacent literals are joined at compile time, so the lookup key is the whole paragraph. Where it
// is split does not matter, but a space added at a join makes a different key.
QString UiText::leaveWholeVideoBody(int percent) {
    return tr(QStringLiteral("已提前翻译 {0}%。网页里的视频只能由网页读取，离开播放页会停止提前翻译。"
                             "已翻译的部分会保留，下次点「继续提前翻译」即可接着翻译。"),
              {percent});
}

QString UiText::newVersion(const QString& version) {
    return tr(QStringLiteral("发现新版本 {0}"), {version});
}

QString UiText::fixesLastFailure(const QString& version) {
    return tr(QStringLiteral("新版本 {0} 已修复刚才的翻译失败"), {version});
}

QString UiText::fixesMissingSubtitles(const QString& version) {
    return tr(QStringLiteral("新版本 {0} 已修复部分字幕缺失"), {version});
}

// An empty minimum version selects a text that asks for the latest version, so the sentence is not
// left with a hole where the number belongs.
QString UiText::updateRequiredDetail(const QString& currentVersion, const QString& minimumVersion) {
    if (!minimumVersion.isEmpty())
        return tr(QStringLiteral("当前版本 {0} 已停止支持，请更新到 {1} 或更高版本。"), {currentVersion, minimumVersion});
    return tr(QStringLiteral("当前版本 {0} 已停止支持，请更新到最新版本。"), {currentVersion});
}

QString UiText::staleAccount(const QString& timeOfDay) {
    return tr(QStringLiteral("暂时连不上，下面是 {0} 的数据"), {timeOfDay});
}

// Offers another try, whereas nativeSignInFailed only points to the e-mail code, so the choice
// between them depends on whether a retry makes sense. The provider name is filled in as given.
QString UiText::nativeSignInRetry(const QString& provider) {
    return tr(QStringLiteral("{0} 登录没有完成。可以再试一次，或换一种方式登录。"), {provider});
}

QString UiText::nativeSignInFailed(const QString& provider) {
    return tr(QStringLiteral("{0} 登录没有成功，可以改用邮箱验证码登录。"), {provider});
}

// The number comes from loginListenerPort, so the message follows that constant without a new
// translation. homeSitesFull takes its limit from maxPinnedHomeSites in the same way.
QString UiText::loginPortInUse() {
    return tr(QStringLiteral("登录需要用到本机端口 {0}，但它正被占用：可能是另一个 Orvelle 窗口还在等浏览器登录，"
                             "也可能是其他程序。请关闭其他 Orvelle 窗口（必要时在任务管理器里结束），"
                             "或关闭占用这个端口的程序，然后重新登录。"),
              {loginListenerPort});
}

QString UiText::homeSitesFull() {
    return tr(QStringLiteral("最多 {0} 个，先移除一个再添加"), {maxPinnedHomeSites});
}

// Two wordings cover all UI locales: Chinese for any code starting with zh, English for the rest.
// captionStatus and wholeVideoStopReason return it for the reason "maintenance". Rewording it
// needs no table entry, but a further language needs a branch of its own.
QString UiText::maintenanceText() {
    // Deliberately outside the text table.
    if (currentUiLocale().startsWith(QLatin1String("zh")))
        return QString::fromUtf8("服务正在维护，请稍后重试。");
    return QStringLiteral("Maintenance in progress. Please try again later.");
}

// Cuts to the whole second before formatting: 307.9 becomes 307, then 307000 ms, shown as 05:07.
// NaN and infinity become 0, because converting them to an integer is undefined behaviour in C++.
QString UiText::_clock(double seconds) {
    const double whole = std::isfinite(seconds) ? std::floor(seconds) : 0.0;
    return formatDuration(std::chrono::milliseconds(qint64(whole) * 1000));
}

// Wraps the text in U+2068 (first strong isolate) and U+2069 (pop directional isolate). A
// right-to-left language name then cannot reorder the words and punctuation around it, nor be
// reordered by them. The marks are invisible but count in the length and in comparisons, so the
// result is for display only.
QString UiText::_isolate(const QString& text) {
    return QChar(0x2068) + text + QChar(0x2069);
}

}  // namespace orvelle
