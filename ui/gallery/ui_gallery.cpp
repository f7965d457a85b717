/*
 * Builds a small two-screen demo whose pictures are computed pixel by pixel and whose rows are
 * made up from their row numbers, so it loads no image or data. makeGallery puts a Home under a
 * navigation controller; choosing a row makes a Detail for that row's name and pushes it. Both
 * screens build their subviews in viewDidLoad and append to one caller-owned log through a raw
 * pointer handed from Home to Detail. Both also pass shared pointers to themselves as targets or
 * delegates, so they must be owned by a shared_ptr before their views load.
 */
#include "ui_gallery.h"

#include <cstdint>
#include <utility>

#include "ui/UIImage.h"
#include "ui/UILabel.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"
#include "ui/UITableViewCell.h"

namespace ui_gallery {
namespace {

// An image of w x h pixels painted by a function of (x, y) giving 0xRRGGBBAA.
template <class F>
std::shared_ptr<UIImage> painted(int w, int h, F colour) {
    // Four bytes per pixel with no row padding, which is why the stride passed below is w * 4.
    std::vector<uint8_t> px(static_cast<size_t>(w * h * 4));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t c = colour(x, y);
            uint8_t a = c & 0xFF;
            uint8_t* p = &px[static_cast<size_t>((y * w + x) * 4)];
            // Each colour byte is scaled by alpha, rounding down, because the image is made from
            // premultiplied data: 0xD8 (216) at alpha 0x80 (128) becomes 216 * 128 / 255 = 108. At
            // alpha 0xFF the colour is unchanged.
            p[0] = static_cast<uint8_t>(((c >> 24) & 0xFF) * a / 255);
            p[1] = static_cast<uint8_t>(((c >> 16) & 0xFF) * a / 255);
            p[2] = static_cast<uint8_t>(((c >> 8) & 0xFF) * a / 255);
            p[3] = a;
        }
    }
    return UIImage::imageWithPremultipliedRGBA(px.data(), w, h, w * 4);
}

std::shared_ptr<UIImage> checkBox(bool checked) {
    return painted(22, 22, [checked](int x, int y) -> uint32_t {
        // Two pixels on each side: 0 and 1, and 20 and 21 of the 22.
        bool border = x < 2 || y < 2 || x > 19 || y > 19;
        if (border) return 0x5A6E99FF;
        if (!checked) return 0xFFFFFFFF;
        // Two diagonal bands that join at x = 9. The short one falls from y 8..11 at x = 5 to y
        // 12..15 at x = 9; the long one rises from y 13..16 at x = 9 to y 5..8 at x = 17.
        bool tick = (x >= 5 && x <= 9 && y - x >= 3 && y - x <= 6) || (x >= 9 && x <= 17 && x + y >= 22 && x + y <= 25);
        return tick ? 0xFFFFFFFF : 0x2FA84FFF;
    });
}

// 3x3 blocks of 10 px: corners red, edges green, centre blue.
std::shared_ptr<UIImage> nineBlocks() {
    return painted(30, 30, [](int x, int y) -> uint32_t {
        int bx = x / 10, by = y / 10;
        if (bx != 1 && by != 1) return 0xD8262BFF;
        if (bx == 1 && by == 1) return 0x2A6BD9FF;
        return 0x2FA84FFF;
    });
}

std::shared_ptr<UILabel> label(const std::string& text, CGRect frame, CGFloat size, bool bold = false) {
    auto l = std::make_shared<UILabel>(frame);
    l->setText(text);
    l->setFont(bold ? UIFont::boldSystemFontOfSize(size) : UIFont::systemFontOfSize(size));
    return l;
}

}  // namespace

Detail::Detail(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {
    setTitle("任务详情");
}

void Detail::viewDidLoad() {
    view()->addSubview(label(name_, CGRectMake(15, 20, 290, 30), 18, true));
    view()->addSubview(label("状态：已完成 · 大小：1.2 GB", CGRectMake(15, 55, 290, 24), 15));
    auto del = UIButton::buttonWithType(UIButtonTypeRoundedRect);
    del->setFrame(CGRectMake(15, 100, 290, 44));
    del->setTitle("删除任务", UIControlStateNormal);
    // The cast to Detail is needed because shared_from_this yields a base class pointer, while the
    // action is a Detail member.
    del->addTarget(std::static_pointer_cast<Detail>(shared_from_this()), &Detail::askDelete,
                   UIControlEventTouchUpInside);
    view()->addSubview(del);
}

void Detail::askDelete() {
    auto self = std::static_pointer_cast<Detail>(shared_from_this());
    // The member keeps the alert reachable after this method returns; asking again replaces it.
    alert = std::make_shared<UIAlertView>("删除任务", "确定删除“" + name_ + "”吗？文件不会从云端删除。",
                                          std::static_pointer_cast<UIAlertViewDelegate>(self), "取消",
                                          std::vector<std::string>{"确定"});
    alert->show();
}

// Only records the choice and deletes nothing. In UIAlertView's numbering cancel is 0 and the
// first other button is 1, so confirming logs "alert 1".
void Detail::didDismissWithButtonIndex(UIAlertView*, long index) { log_->push_back("alert " + std::to_string(index)); }

Home::Home(std::vector<std::string>* log) : log_(log) { setTitle("离线空间"); }

void Home::viewDidLoad() {
    UIView* v = view().get();
    v->addSubview(label("云端下载 · 视频", CGRectMake(10, 8, 300, 26), 20, true));
    v->addSubview(label("已用 12.5 GB，共 50 GB。长按文件可以看到全名。", CGRectMake(10, 36, 300, 20), 13));
    check = UIButton::buttonWithType(UIButtonTypeCustom);
    check->setFrame(CGRectMake(10, 62, 200, 30));
    check->setImage(checkBox(false), UIControlStateNormal);
    // The two pictures are tied to the button's state, so toggle only has to flip the selected
    // flag to change the one shown. The title is set for the normal state alone, which UIButton
    // also uses for states without their own.
    check->setImage(checkBox(true), UIControlStateSelected);
    check->setTitle("仅在 Wi-Fi 下载", UIControlStateNormal);
    check->setTitleColor(UIColor::blackColor(), UIControlStateNormal);
    check->titleLabel()->setFont(UIFont::systemFontOfSize(13));
    check->setTitleEdgeInsets(UIEdgeInsetsMake(0, 6, 0, 0));
    auto self = std::static_pointer_cast<Home>(shared_from_this());
    check->addTarget(self, &Home::toggle, UIControlEventTouchUpInside);
    v->addSubview(check);
    auto start = UIButton::buttonWithType(UIButtonTypeRoundedRect);
    start->setFrame(CGRectMake(215, 62, 95, 30));
    start->setTitle("全部开始", UIControlStateNormal);
    v->addSubview(start);
    nine = std::make_shared<UIImageView>(CGRectMake(10, 98, 140, 34));
    // The caps equal the 10-pixel blocks of nineBlocks, so the corners keep their size while the
    // rest stretches: in the 140 x 34 view the centre becomes 120 x 14. Changing the block size
    // means changing these insets too.
    nine->setImage(
        nineBlocks()->resizableImageWithCapInsets(UIEdgeInsetsMake(10, 10, 10, 10), UIImageResizingModeStretch));
    v->addSubview(nine);
    field = std::make_shared<UITextField>(CGRectMake(160, 98, 150, 34));
    field->setBorderStyle(UITextBorderStyleRoundedRect);
    field->setPlaceholder("搜索文件");
    v->addSubview(field);
    // The table fills what is left below the controls, which end above y = 140; a view 480 high
    // gives it 340. The flexible height keeps it reaching the bottom when the view is resized.
    table = std::make_shared<UITableView>(CGRectMake(0, 140, v->bounds().size.width, v->bounds().size.height - 140));
    table->setAutoresizingMask(UIViewAutoresizingFlexibleHeight);
    table->setDataSource(self);
    table->setDelegate(self);
    v->addSubview(table);
}

void Home::viewWillAppear(bool animated) {
    // Clears the highlight left by the chosen row when the detail screen is popped. On the first
    // appearance nothing is selected and this does nothing. It relies on viewDidLoad having made
    // the table.
    if (auto p = table->indexPathForSelectedRow()) table->deselectRowAtIndexPath(*p, animated);
}

void Home::toggle() { check->setSelected(!check->isSelected()); }

long Home::numberOfRowsInSection(UITableView*, long) { return 40; }

std::optional<std::string> Home::titleForHeaderInSection(UITableView*, long) { return "今天"; }

std::shared_ptr<UITableViewCell> Home::cellForRowAtIndexPath(UITableView* t, const NSIndexPath& p) {
    // A reused cell still carries its former row's content, so the texts are set below on both
    // paths, not just for new cells.
    auto cell = t->dequeueReusableCellWithIdentifier("file");
    if (!cell) cell = std::make_shared<UITableViewCell>(UITableViewCellStyleSubtitle, "file");
    cell->textLabel()->setText(name(p.row));
    // Invented figures that depend only on the row, so a row shows the same ones after scrolling:
    // row 3 gives 111 % 100 = 11% and 103 KB/s.
    cell->detailTextLabel()->setText(std::to_string(p.row * 37 % 100) + "% · 速度 " + std::to_string(100 + p.row) +
                                     " KB/s");
    cell->setAccessoryType(UITableViewCellAccessoryDisclosureIndicator);
    return cell;
}

void Home::didSelectRowAtIndexPath(UITableView*, const NSIndexPath& p) {
    log_->push_back("select " + std::to_string(p.row));
    // A fresh Detail for each choice, kept in the member so that callers can reach the screen last
    // pushed. It gets the same name string as the cell.
    detail = std::make_shared<Detail>(name(p.row), log_);
    navigationController()->pushViewController(detail, true);
}

// Rows count from 0 and episodes from 1, so row 0 is "第1集".
std::string Home::name(long row) { return "第" + std::to_string(row + 1) + "集 · 纪录片《大国崛起》高清版.mkv"; }

std::shared_ptr<UIViewController> makeGallery(std::vector<std::string>* log) {
    return UINavigationController::make(std::make_shared<Home>(log));
}

}  // namespace ui_gallery
