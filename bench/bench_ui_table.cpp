// Scrolling a 1,000-row table on the 320x480 main screen at scale 2 (640x960
// pixels): frames per CPU second, where a frame moves the offset by a few
// points and runs the main loop's pass (cells leave and come through the
// reuse pools, the table lays out, the whole screen is drawn with cairo and
// Pango). Also the CPU time to lay out and draw a full screen the first
// time: a navigation controller with a bar and the table's first screenful.
// Aim: at least 120 frames per CPU second in the optimised build.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/run_loop.h"
#include "ui/CGContext.h"
#include "ui/UIFont.h"
#include "ui/UIHost.h"
#include "ui/UINavigationController.h"
#include "ui/UIScreen.h"
#include "ui/UITableView.h"
#include "ui/UIWindow.h"

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A row as a download list draws one: a name and a detail line.
class RowCell : public UITableViewCell {
  public:
    RowCell() : UITableViewCell(UITableViewCellStyleSubtitle, "row") {}
    std::string name, detail;
    void drawRect(CGRect rect) override {
        UITableViewCell::drawRect(rect);
        CGContext* c = UIGraphicsGetCurrentContext();
        TextStyle title;
        title.font = UIFont::boldSystemFontOfSize(17);
        title.numberOfLines = 1;
        title.lineBreakMode = NSLineBreakByTruncatingMiddle;
        TextStyle small;
        small.font = UIFont::systemFontOfSize(13);
        small.numberOfLines = 1;
        c->setFillColor(*UIColor::blackColor());
        c->drawText(name, CGRectMake(10, 4, 300, 22), title);
        c->setFillColor(*UIColor::grayColor());
        c->drawText(detail, CGRectMake(10, 27, 300, 16), small);
    }
};

class Rows : public UITableViewDataSource {
  public:
    long numberOfRowsInSection(UITableView*, long) override { return 1000; }
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* table, const NSIndexPath& p) override {
        auto cell = std::static_pointer_cast<RowCell>(table->dequeueReusableCellWithIdentifier("row"));
        if (!cell) cell = std::make_shared<RowCell>();
        cell->name = "第 " + std::to_string(p.row + 1) + " 个任务 · 离线下载的视频文件名.mkv";
        cell->detail = "已下载 " + std::to_string(p.row % 100) + "% · 1.2 GB · 速度 356 KB/s";
        cell->setNeedsDisplay();
        return cell;
    }
};

}  // namespace

int main() {
    setenv("FONTCONFIG_FILE", UI_FONTS_CONF, 0);
    RunLoop& loop = RunLoop::main();
    loop.setMainThread();
    loop.useVirtualClock(true);
    UIScreen::configureMainScreen(CGSizeMake(320, 480), 2);
    // A host that takes every frame, as the desktop window does.
    auto host = std::make_shared<UINullHost>();
    host->drawsFrames = true;
    UIHost::setCurrent(host);
    auto screen = UIScreen::mainScreen();

    // Warm the font caches once (not counted).
    UITextMeasure("预热 warm-up", 0, TextStyle{UIFont::systemFontOfSize(17)});

    auto rows = std::make_shared<Rows>();
    auto window = std::make_shared<UIWindow>();
    window->setBackgroundColor(UIColor::whiteColor());
    auto root = std::make_shared<UIViewController>();
    root->setTitle("离线空间");
    auto nav = UINavigationController::make(root);
    std::shared_ptr<UITableView> table;

    double t0 = cpu_seconds();
    window->setRootViewController(nav);
    table = std::make_shared<UITableView>(root->view()->bounds());
    table->setDataSource(rows);
    root->view()->addSubview(table);
    window->makeKeyAndVisible();
    loop.runUntilIdle();
    double firstScreen = cpu_seconds() - t0;
    uint64_t drawnBefore = screen->drawCount();

    // Scroll down and up through all rows, 7 points a frame.
    const CGFloat step = 7;
    const CGFloat maxY = table->maximumContentOffset().y;
    long frames = 0;
    t0 = cpu_seconds();
    for (int pass = 0; pass < 2; ++pass) {
        for (CGFloat y = 0; y <= maxY; y += step) {
            table->setContentOffset(CGPointMake(0, pass == 0 ? y : maxY - y));
            loop.runUntilIdle();
            ++frames;
        }
    }
    double scrolling = cpu_seconds() - t0;
    uint64_t drawn = screen->drawCount() - drawnBefore;

    std::printf("ui table scroll: %ld frames (%llu drawn) of 640x960 px in %.2f CPU s: %.0f frames per CPU second\n",
                frames, static_cast<unsigned long long>(drawn), scrolling, static_cast<double>(frames) / scrolling);
    std::printf("ui table cells made for 1000 rows: %zu\n", table->cellsSeen());
    std::printf("ui first screen (navigation bar + table) laid out and drawn: %.1f ms CPU\n", firstScreen * 1000);
    window->setRootViewController(nullptr);
    window.reset();
    loop.reset();
    UIHost::setCurrent(nullptr);
    return 0;
}
