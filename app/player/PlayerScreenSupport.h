// What the player screen and its bar and pop-ups reach elsewhere: the player
// logic, the hide-bars timer, the volume control and the statistics module
// of the logic centre; images of the skin (a plain stand-in picture when the
// skin lacks one, so that a screen is never drawn empty); the privacy-lock
// window of the UI coordinator; and the image downloader that loads the
// seek preview's picture sheets. Main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

class FZLogicPlayer;
class FZLogicPlayerHideBarsTimer;
class FZLogicReport;
class FZLogicVolumeControl;
class UIImage;
class UIImageView;

namespace player_screen {

std::shared_ptr<FZLogicPlayer> playerLogic();
std::shared_ptr<FZLogicPlayerHideBarsTimer> hideBarsTimer();
std::shared_ptr<FZLogicVolumeControl> volumeControl();
// Sets the report data's lResult, then asks the statistics module to record the event.
void report(int64_t event, int64_t result);

// The skin's image (qe_imageNamed), else a small plain picture of the name's colour.
std::shared_ptr<UIImage> image(const std::string& name);

// The privacy-lock window: whether it is shown, and handing over a block to
// run once it is removed. By default the UI coordinator's lock window of the
// running application; without one nothing is shown and the block runs at once.
struct PrivacyLock {
    std::function<bool()> isDisplaying;
    std::function<void(std::function<void()>)> whenRemoved;
};
void setPrivacyLock(PrivacyLock lock);
bool isDisplayingPrivatePasswordWindow();
void privatePasswordWindowRemoveBlock(std::function<void()> block);

// setImageWithURL: on an image view. The default reads file addresses
// ("file://" or a path) and leaves the view empty for others.
using ImageLoader = std::function<void(UIImageView& view, const std::string& url)>;
void setImageLoader(ImageLoader loader);
void setImageWithURL(UIImageView& view, const std::string& url);

}  // namespace player_screen
