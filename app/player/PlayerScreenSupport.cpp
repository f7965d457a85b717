/*
 * Gives the player screen one place to reach shared modules, skin pictures, the privacy lock and
 * image loading. The module getters go through the logic centre and return null when there is
 * none, so callers test the result. The lock and the loader are replaceable hooks kept in
 * function-local statics; an empty hook selects the built-in behaviour.
 */
#include "player/PlayerScreenSupport.h"

#include <functional>
#include <map>

#include "core/AppDelegate.h"
#include "core/FZLogicCenter.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/UIImage_QEUI.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"

namespace player_screen {
namespace {

std::shared_ptr<FZLogicCenter> centre() { return FZSupportCore::shareSupportCore()->logicLayer; }

// The application's coordinator, when one runs: its lock window is the
// privacy lock unless a test set another.
PrivacyLock& lock() {
    static PrivacyLock l;
    return l;
}

ImageLoader& loader() {
    static ImageLoader l;
    return l;
}

}  // namespace

std::shared_ptr<FZLogicPlayer> playerLogic() {
    auto c = centre();
    return c ? c->playerLogic : nullptr;
}

std::shared_ptr<FZLogicPlayerHideBarsTimer> hideBarsTimer() {
    auto c = centre();
    return c ? c->playerHideBarsTimer : nullptr;
}

std::shared_ptr<FZLogicVolumeControl> volumeControl() {
    auto c = centre();
    return c ? c->playerVolumeControl : nullptr;
}

void report(int64_t event, int64_t result) {
    // lResult sits in a shared object, so it is written before the event is reported, and it is
    // written even when there is no statistics module.
    qe_globalClassObject<FZReportData>()->lResult = result;
    auto c = centre();
    if (c && c->reportLogic) c->reportLogic->report(event);
}

std::shared_ptr<UIImage> image(const std::string& name) {
    if (auto skin = qe_imageNamed(name)) return skin;
    // A stand-in of a colour made from the name, 16 x 16 points, one per name.
    static std::map<std::string, std::shared_ptr<UIImage>> standIns;
    if (auto it = standIns.find(name); it != standIns.end()) return it->second;
    const size_t h = std::hash<std::string>{}(name);
    const double r = 0.25 + 0.5 * static_cast<double>(h & 0xff) / 255.0;
    const double g = 0.25 + 0.5 * static_cast<double>((h >> 8) & 0xff) / 255.0;
    const double b = 0.25 + 0.5 * static_cast<double>((h >> 16) & 0xff) / 255.0;
    auto made = UIImage::imageWithColor(r, g, b, 0.85, CGSize{16, 16});
    standIns[name] = made;
    return made;
}

void setPrivacyLock(PrivacyLock l) { lock() = std::move(l); }

bool isDisplayingPrivatePasswordWindow() {
    // The two hooks are tested separately, so setting just one leaves the other on the
    // coordinator's window.
    if (lock().isDisplaying) return lock().isDisplaying();
    std::shared_ptr<FZUILayer> ui = AppDelegate::sharedUILayer();
    return ui && ui->isDisplayingPrivatePasswordWindow();
}

void privatePasswordWindowRemoveBlock(std::function<void()> block) {
    if (lock().whenRemoved) {
        lock().whenRemoved(std::move(block));
        return;
    }
    std::shared_ptr<FZUILayer> ui = AppDelegate::sharedUILayer();
    if (ui && ui->isDisplayingPrivatePasswordWindow()) {
        ui->privatePasswordWindowRemoveBlock(std::move(block));
    } else if (block) {
        block();
    }
}

void setImageLoader(ImageLoader l) { loader() = std::move(l); }

void setImageWithURL(UIImageView& view, const std::string& url) {
    if (loader()) {
        loader()(view, url);
        return;
    }
    std::string path = url;
    if (path.rfind("file://", 0) == 0) path = path.substr(7);
    view.setImage(!path.empty() && path[0] == '/' ? UIImage::imageWithContentsOfFile(path) : nullptr);
}

}  // namespace player_screen
