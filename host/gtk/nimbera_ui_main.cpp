// nimbera-ui: the application's screens in a phone-sized desktop window.
//   nimbera-ui               the application: the start sequence of its
//                            delegate (a black window, the logic layer's
//                            preset, the first screen)
//   nimbera-ui --message N   the same, then the message box of code N
//   nimbera-ui --lock DIGITS the same behind the privacy lock of those four
//                            digits (stored before the start)
//   nimbera-ui --config-server http://HOST[:PORT]
//                            the application, fetching the service's
//                            configuration files from that server
//   nimbera-ui --album FOLDER
//                            the application, with the pictures of the folder
//                            (JPEG, PNG, GIF) as the phone's photo album
//   nimbera-ui --gallery     the UI layer's gallery (labels, buttons, a check
//                            box, a nine-part image, a text field, a table, a
//                            navigation push and an alert)
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account/FZLogicPrivPassword.h"
#include "core/AppDelegate.h"
#include "core/FZMessageDescription.h"
#include "core/FZRegistInterface.h"
#include "core/FZUpdateInterface.h"
#include "host/gtk/gtk_host.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "player/FZModularPlayer.h"
#include "ui/ALAssetsLibrary.h"
#include "ui/UIApplication.h"
#include "ui/UIImage.h"
#include "ui/UIScreen.h"
#include "ui/UIWindow.h"
#include "ui_gallery.h"

namespace {

void usage(FILE* out) {
    std::fputs(
        "usage: nimbera-ui [--message CODE] [--lock DIGITS] [--config-server ADDRESS]\n"
        "                  [--register-server ADDRESS] [--album FOLDER] | --gallery\n"
        "  (none)          start the application in a phone-sized window\n"
        "  --message CODE  start it and show the message box of that code\n"
        "  --lock DIGITS   store the four digits as the privacy password first,\n"
        "                  so that the start shows the lock\n"
        "  --config-server ADDRESS\n"
        "                  fetch the configuration files from http://HOST[:PORT]\n"
        "  --register-server ADDRESS\n"
        "                  ask http://HOST[:PORT] for verification pictures and registrations\n"
        "  --album FOLDER  the pictures of the folder (JPEG, PNG, GIF) form the photo album\n"
        "  --gallery       show the UI layer's gallery in a phone-sized window\n"
        "The window needs a display (DISPLAY or WAYLAND_DISPLAY).\n",
        out);
}

// The screens' pictures: the folder of the program's resources, then the
// skin folders of the source tree it was built from.
void useSkinPictures() {
    std::vector<std::string> folders = UIImage::imageSearchPath();
#ifdef NIMBERA_UI_SOURCE_DIR
    for (const char* folder : {"/support/nimberaSupport/resources", "/support/qe_framework/resources"})
        folders.push_back(std::string(NIMBERA_UI_SOURCE_DIR) + folder);
#endif
    UIImage::setImageSearchPath(folders);
}

// The photo album: the pictures of the folder, by name, under their file names.
bool fillAlbum(const std::string& folder) {
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_regular_file(error)) files.push_back(entry.path());
    if (error) return false;
    std::sort(files.begin(), files.end());
    for (const auto& file : files)
        if (auto image = UIImage::imageWithContentsOfFile(file.string()))
            ALAssetsLibrary::addPhoto(image, file.filename().string());
    return true;
}

// The application's start in the window: the shared application with the
// delegate, launched; answers when the window has been closed.
int runApplication(std::optional<int32_t> messageCode, const std::string& lockDigits) {
    // The player's bridges are made on the player library.
    FZModularPlayer::installLibrary();
    auto host = GtkHost::openMainWindow("Nimbera");
    useSkinPictures();
    if (!lockDigits.empty()) {
        std::vector<int> digits;
        for (char d : lockDigits) digits.push_back(d - '0');
        FZLogicPrivPassword().savePassWord(FZLogicPrivPassword::textFormOfDigits(digits));
    }
    auto app = UIApplication::sharedApplication();
    app->setDelegate(std::make_shared<AppDelegate>());
    app->launch();
    std::puts("nimbera-ui: started");
    std::fflush(stdout);
    if (messageCode) FZMessageDescription::showDescriptionByCode(*messageCode);
    gtk_main();
    app->terminate();
    app->setDelegate(nullptr);
    app.reset();
    resetAppEnvironment();
    UIHost::setCurrent(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool gallery = false;
    bool configServer = false;
    std::optional<int32_t> messageCode;
    std::string lockDigits;
    std::string album;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gallery") == 0) {
            gallery = true;
        } else if (std::strcmp(argv[i], "--message") == 0 && i + 1 < argc) {
            char* end = nullptr;
            long code = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || code < INT32_MIN || code > INT32_MAX) {
                std::fprintf(stderr, "nimbera-ui: \"%s\" is not a message code\n", argv[i]);
                usage(stderr);
                return 2;
            }
            messageCode = static_cast<int32_t>(code);
        } else if (std::strcmp(argv[i], "--lock") == 0 && i + 1 < argc) {
            lockDigits = argv[++i];
            if (lockDigits.size() != 4 || lockDigits.find_first_not_of("0123456789") != std::string::npos) {
                std::fprintf(stderr, "nimbera-ui: \"%s\" is not four digits\n", lockDigits.c_str());
                usage(stderr);
                return 2;
            }
        } else if (std::strcmp(argv[i], "--config-server") == 0 && i + 1 < argc) {
            const std::string address = argv[++i];
            if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) {
                std::fprintf(stderr, "nimbera-ui: \"%s\" is not an http address\n", address.c_str());
                usage(stderr);
                return 2;
            }
            FZConfigServer::setServerAddress(address);
            configServer = true;
        } else if (std::strcmp(argv[i], "--register-server") == 0 && i + 1 < argc) {
            const std::string address = argv[++i];
            if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) {
                std::fprintf(stderr, "nimbera-ui: \"%s\" is not an http address\n", address.c_str());
                usage(stderr);
                return 2;
            }
            FZRegistInterface::setImageServerAddress(address);
            FZRegistInterface::setRegisterServerAddress(address);
            configServer = true;
        } else if (std::strcmp(argv[i], "--album") == 0 && i + 1 < argc) {
            album = argv[++i];
            if (!fillAlbum(album)) {
                std::fprintf(stderr, "nimbera-ui: cannot read the folder \"%s\"\n", album.c_str());
                return 2;
            }
        } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "nimbera-ui: unknown argument \"%s\"\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    if (gallery && (messageCode || configServer || !lockDigits.empty() || !album.empty())) {
        usage(stderr);
        return 2;
    }
    if (gtk_init_check(&argc, &argv) == FALSE) {
        std::fputs("nimbera-ui: cannot open the display (is DISPLAY set?)\n", stderr);
        return 1;
    }
    if (!gallery) return runApplication(messageCode, lockDigits);
    auto host = GtkHost::openMainWindow("Nimbera");
    auto window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
    auto log = std::make_shared<std::vector<std::string>>();
    window->setRootViewController(ui_gallery::makeGallery(log.get()));
    window->makeKeyAndVisible();
    gtk_main();
    window.reset();
    resetAppEnvironment();
    UIHost::setCurrent(nullptr);
    return 0;
}
