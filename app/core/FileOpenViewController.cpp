/*
 * Opens a file by its type code: in a document preview, in a web view, in the player or through
 * the menu of other applications. FileOpenViewController chooses the way and QuickLookController
 * does the previewing and the menu, reporting back through its delegate; the two delegate methods
 * post the finished notification and then clear the request's fields. Callers therefore set the
 * file name, rectangle and superview before each fileOpenWithStrURL. Text files are first
 * rewritten as UTF-16 copies in the caches folder, and the original is shown when that fails.
 */
#include "core/FileOpenViewController.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "account/FZWebViewController.h"
#include "core/AppDelegate.h"
#include "core/FZErrorDomains.h"
#include "core/FZMessageDescription.h"
#include "core/FZLogicCenter.h"
#include "core/FZPlayData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "platform/device_facts.h"
#include "player/PlayerViewController.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZLogicReport.h"
#include "ui/UINavigationController.h"

namespace {

constexpr int32_t kPreviewRefused = -22;
constexpr int32_t kOpenedByOtherApp = -23;

std::string fileURL(const std::string& path) { return "file://" + path; }

std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes of non-ASCII names can have where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    // The size test comes first because the subtraction would wrap round for a text shorter than
    // the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The whole input converted, or nothing when any byte does not decode.
std::optional<std::string> convert(const std::string& in, const char* from, const char* to) {
    // iconv_open takes the target encoding first, the reverse of this function's parameter order.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::string buffer(4096, '\0');
    char* inPtr = const_cast<char*>(in.data());
    size_t inLeft = in.size();
    bool ok = true;
    while (inLeft > 0) {
        char* outPtr = buffer.data();
        size_t outLeft = buffer.size();
        const size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        out.append(buffer.data(), buffer.size() - outLeft);
        // E2BIG only means the buffer is full: its content is already appended and the loop goes
        // on with the remaining input. For example, 5000 ASCII characters to UTF-16LE make 10000
        // bytes, collected as 4096, 4096 and 1808. Other errors, including a sequence cut off at
        // the end, reject the whole text.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            ok = false;
            break;
        }
    }
    iconv_close(cd);
    if (!ok) return std::nullopt;
    return out;
}

// The text as UTF-8: by the byte-order mark, by the zero bytes of UTF-16
// without one, as UTF-8, else the first legacy encoding that decodes all.
std::optional<std::string> decode(const std::string& bytes) {
    if (bytes.size() >= 2 && ((bytes[0] == '\xff' && bytes[1] == '\xfe') || (bytes[0] == '\xfe' && bytes[1] == '\xff')))
        return convert(bytes, "UTF-16", "UTF-8");
    const bool hasZero = bytes.find('\0') != std::string::npos;
    if (hasZero) {
        // UTF-16 is made of two-byte units, so an odd length cannot be valid.
        if (bytes.size() % 2 != 0) return std::nullopt;
        size_t evenZeros = 0, oddZeros = 0;
        for (size_t i = 0; i < bytes.size(); ++i)
            if (bytes[i] == '\0') ++(i % 2 == 0 ? evenZeros : oddZeros);
        // ASCII characters have their zero byte first in big-endian order and second in
        // little-endian. The bytes 41 00 42 00 give evenZeros 0 and oddZeros 2, hence UTF-16LE; a
        // tie goes to UTF-16BE.
        return convert(bytes, evenZeros >= oddZeros ? "UTF-16BE" : "UTF-16LE", "UTF-8");
    }
    // Converting UTF-8 to itself serves as a validity check. It has to precede the legacy
    // encodings, since much UTF-8 text would also decode as GB18030, into wrong characters.
    if (std::optional<std::string> utf8 = convert(bytes, "UTF-8", "UTF-8")) return utf8;
    for (const char* encoding : {"GB18030", "GB2312"})
        if (std::optional<std::string> text = convert(bytes, encoding, "UTF-8")) return text;
    return std::nullopt;
}

}  // namespace

// ---- QuickLookController ----

std::string QuickLookController::transcodingForFilePath(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Here and at the later failures the original path is returned, so the caller always has
    // something to preview.
    if (!in) return path;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<std::string> text = decode(bytes);
    if (!text) return path;
    std::optional<std::string> utf16 = convert(*text, "UTF-8", "UTF-16LE");
    if (!utf16) return path;
    // The explicit little-endian converter writes no byte-order mark, so FF FE is put in front by
    // hand.
    const std::string encoded = std::string("\xff\xfe", 2) + *utf16;
    namespace fs = std::filesystem;
    std::error_code ec;
    char key[17];
    // The key comes from the absolute path, so two files called notes.txt in different folders get
    // separate copies, while converting the same file again replaces its earlier copy.
    std::snprintf(key, sizeof key, "%016zx", std::hash<std::string>{}(fs::absolute(path, ec).string()));
    const fs::path folder = fs::path(device_facts_caches_path()) / "TextPreview" / key;
    // The error is not looked at here; without the folder, opening the temporary file below fails
    // and the original path is returned.
    fs::create_directories(folder, ec);
    const fs::path copy = folder / fs::path(path).filename();
    const fs::path temporary = folder / (fs::path(path).filename().string() + ".part");
    {
        // The block closes the stream before the rename. Writing under the ".part" name first
        // keeps a half-written text from appearing under the final name.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out || !out.write(encoded.data(), static_cast<std::streamsize>(encoded.size())) || !out.flush())
            return path;
    }
    fs::rename(temporary, copy, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return path;
    }
    return copy.string();
}

void QuickLookController::setupDocumentControllerWithURL(const std::string& url) {
    documentController = UIDocumentInteractionController::interactionControllerWithURL(url);
    documentController->setDelegate(std::static_pointer_cast<QuickLookController>(shared_from_this()));
}

std::optional<std::shared_ptr<UIViewController>>
QuickLookController::documentInteractionControllerViewControllerForPreview(UIDocumentInteractionController*) {
    // The presenter is held weakly; if it is gone by now, the preview falls back to the root
    // controller.
    if (std::shared_ptr<UIViewController> p = presentedViewController.lock()) return p;
    return FileOpenViewController::rootController();
}

void QuickLookController::previewWithPath(const std::string& path, const std::string& name,
                                          const std::shared_ptr<UIViewController>& presenting) {
    std::string shown = path;
    // Lowering the name first lets "NOTES.TXT" match as well.
    if (endsWith(lower(std::filesystem::path(path).filename().string()), "txt")) shown = transcodingForFilePath(path);
    fileUrl = fileURL(shown);
    // Must be set before the preview is presented, because the document controller's delegate
    // method above reads it to find the presenter.
    presentedViewController = presenting;
    fileName = name;
    setupDocumentControllerWithURL(fileUrl);
    std::shared_ptr<QuickLookControllerDelegate> d = delegate.lock();
    if (!documentController->presentPreviewAnimated(true)) {
        if (d)
            d->quickLookDidFailedOpenFile(
                this, NSError_FZ::errorWithDomain(FZLogicErrorDomain, kPreviewRefused, "暂不支持打开此格式"));
        return;
    }
    if (d) d->quickLookDidFinishedOpenFile(this);
}

bool QuickLookController::presentOptionsWithPath(const std::string& path, CGRect rect, UIView* view) {
    fileUrl = fileURL(path);
    setupDocumentControllerWithURL(fileUrl);
    const bool shown = documentController->presentOpenInMenuFromRect(rect, view, true);
    if (!shown) {
        FZMessageDescription::showDescriptionByCode(1101);
        documentController->dismissMenuAnimated(false);
    }
    // Sent whether or not the menu appeared: the code tells the delegate that the file was meant
    // for another application, and the callback is what makes FileOpenViewController post its
    // notification and clear the request.
    if (std::shared_ptr<QuickLookControllerDelegate> d = delegate.lock())
        d->quickLookDidFailedOpenFile(
            this, NSError_FZ::errorWithDomain(FZLogicErrorDomain, kOpenedByOtherApp, "使用第三方程序打开"));
    return shown;
}

// ---- FileOpenViewController ----

FileOpenViewController::FileOpenViewController() { quickLook = std::make_shared<QuickLookController>(); }

std::shared_ptr<UIViewController> FileOpenViewController::rootController() {
    std::shared_ptr<AppDelegate> app = AppDelegate::sharedAppDelegate();
    // Null without an application delegate or UI layer, so callers test the result before
    // presenting on it.
    return app && app->objUILayer ? app->objUILayer->rootVC : nullptr;
}

void FileOpenViewController::clearProperty() {
    strFileName.clear();
    ullFileSize = 0;
    // 999 lies outside the 0 to 20 that fileOpenWithStrURL accepts, so it marks that no file is
    // set.
    enumFileType = 999;
    rectOptionsView = CGRect{};
    optionsSuperview.reset();
    strCookies.clear();
}

void FileOpenViewController::postOpenFinished(const std::shared_ptr<NSError>& error) {
    NSNotificationCenter_FZ::postNotificationName(
        kFZNotificationOpenFileFinished, error ? Value(std::static_pointer_cast<NSObject>(error)) : Value(), this);
}

void FileOpenViewController::quickLookDidFinishedOpenFile(QuickLookController*) {
    // Posting comes before clearing, so an observer that runs during the post can still read the
    // file's name and size from this object.
    postOpenFinished(nullptr);
    clearProperty();
}

void FileOpenViewController::quickLookDidFailedOpenFile(QuickLookController*, const std::shared_ptr<NSError>& error) {
    postOpenFinished(error);
    clearProperty();
}

void FileOpenViewController::fileOpenWithStrURL(const std::string& path, int fileType, int64_t) {
    enumFileType = fileType;
    // A type outside the range is recorded but opens nothing and posts nothing.
    if (fileType > 20 || fileType < 0) return;
    // The companion reports to this screen for the whole process.
    quickLook->delegate = std::static_pointer_cast<FileOpenViewController>(shared_from_this());
    switch (fileType) {
        case 1:
        case 9:
        case 11:
        case 13:
        case 15:
            quickLook->previewWithPath(path, strFileName, rootController());
            return;
        case 3:
            webViewWithFilePath(path);
            return;
        case 5:
            // The system movie player for ".mp3" is not part of this build:
            // nothing is opened and, as for that player, nothing is posted.
            if (endsWith(lower(path), ".mp3")) return;
            break;
        case 7:
            vizzelPlayer();
            return;
        default:
            break;
    }
    // Reached by types without a case of their own, such as 2, and by type 5 when the file is not
    // an ".mp3". The temporary shared_ptr keeps the superview alive until the call returns; the
    // pointer is null if the view is already gone.
    quickLook->presentOptionsWithPath(path, rectOptionsView, optionsSuperview.lock().get());
}

void FileOpenViewController::vizzelPlayer() {
    // Posted before presenting, so observers hear of the end even when there is no root
    // controller.
    postOpenFinished(nullptr);
    if (std::shared_ptr<UIViewController> root = rootController())
        root->presentViewController(std::make_shared<PlayerViewController>(), true);
}

void FileOpenViewController::vodPlayWithStrURL(const std::string&, const std::string&, int64_t,
                                               const std::shared_ptr<UIViewController>& parentVC) {
    auto app = AppDelegate::sharedAppDelegate();
    // When the member is not online the method stops here, before the notification, the report and
    // the player.
    if (!app || !app->objUILayer || !app->objUILayer->checkLoginStateOnline()) return;
    postOpenFinished(nullptr);
    auto core = FZSupportCore::shareSupportCore();
    // Reporting is optional: a missing link in this chain skips the report but not the playback.
    if (core && core->logicLayer && core->logicLayer->reportLogic)
        core->logicLayer->reportLogic->report(FZReportEventOstrelPlay);
    // Written to the shared play data before the player is made, so the player finds it already
    // set.
    qe_globalClassObject<FZPlayData>()->movieType = 0;
    std::shared_ptr<UIViewController> from = parentVC ? parentVC : rootController();
    if (from) from->presentViewController(std::make_shared<PlayerViewController>(), true);
}

void FileOpenViewController::webViewWithFilePath(const std::string& path) {
    auto web = std::make_shared<FZWebViewController>();
    web->url = fileURL(path);
    web->setTitle(strFileName);
    if (std::shared_ptr<UIViewController> root = rootController())
        root->presentViewController(UINavigationController::make(web), true);
}
