// nimbera-ui: the application's screens in a phone-sized desktop window.
//   nimbera-ui --gallery     the UI layer's gallery (labels, buttons, a check
//                            box, a nine-part image, a text field, a table, a
//                            navigation push and an alert)
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/gtk/gtk_host.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "ui/UIScreen.h"
#include "ui/UIWindow.h"
#include "ui_gallery.h"

namespace {

void usage(FILE* out) {
    std::fputs(
        "usage: nimbera-ui --gallery\n"
        "  --gallery   show the UI layer's gallery in a phone-sized window\n"
        "The window needs a display (DISPLAY or WAYLAND_DISPLAY).\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    bool gallery = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gallery") == 0) {
            gallery = true;
        } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "nimbera-ui: unknown argument \"%s\"\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    if (!gallery) {
        std::fputs("nimbera-ui: the application's own screens are not part of this build yet; try --gallery\n", stderr);
        usage(stderr);
        return 2;
    }
    if (gtk_init_check(&argc, &argv) == FALSE) {
        std::fputs("nimbera-ui: cannot open the display (is DISPLAY set?)\n", stderr);
        return 1;
    }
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
