/*
 * Builds one row of the file-box list in code and fills it from the shared FZCaddraData. The
 * builder set up by registerInterfaceFile creates the views and outlets, cellFromNib runs it
 * through the bundle, and the list screen calls configureForTableView each time it uses a cell. A
 * row number runs first through marCaddraList and then on through marFailedList. Cells are reused,
 * so filling must undo whatever the previous row left in text, visibility and position.
 */
#include "cloud/CaddraCell.h"

#include <string>
#include <vector>

#include "cloud/CaddraViewController.h"
#include "core/FZCaddraData.h"
#include "core/NSString_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "core/UILabel_FZ.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/UIImage_QEUI.h"
#include "qe_framework/UIView_x.h"
#include "ui/NSBundle.h"
#include "ui/NSIndexPath.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UITableView.h"

namespace {

std::shared_ptr<UIColor> rgb(int r, int g, int b) { return UIColor::colorWithRed(r / 255.0, g / 255.0, b / 255.0, 1); }

std::shared_ptr<UILabel> label(CGRect frame, float fontSize, const std::shared_ptr<UIColor>& colour) {
    auto l = std::make_shared<UILabel>(frame);
    l->setBackgroundColor(UIColor::clearColor());
    l->setFont(UIFont::systemFontOfSize(fontSize));
    l->setTextColor(colour);
    return l;
}

std::shared_ptr<UIButton> button(CGRect frame, const char* title) {
    auto b = std::make_shared<UIButton>(frame);
    b->setTitle(title, UIControlStateNormal);
    b->setTitleColor(rgb(60, 60, 60), UIControlStateNormal);
    b->setTitleColor(rgb(25, 112, 218), UIControlStateHighlighted);
    b->titleLabel()->setFont(UIFont::systemFontOfSize(13));
    b->setBackgroundColor(rgb(228, 228, 228));
    return b;
}

// The stretch button's pictures; an arrow drawn as text when the skin has none.
void setStretchImages(UIButton& b, bool up) {
    auto normal = qe_imageNamed(up ? "common_stretch_arrow_upward.png" : "common_stretch_arrow_downward.png");
    auto pressed =
        qe_imageNamed(up ? "common_stretch_arrow_upward_down.png" : "common_stretch_arrow_downward_down.png");
    b.setBackgroundImage(normal, UIControlStateNormal);
    b.setBackgroundImage(pressed, UIControlStateHighlighted);
    // The title is emptied when the picture exists, because a reused button may still show the
    // text arrow.
    b.setTitle(normal ? "" : (up ? "▲" : "▼"), UIControlStateNormal);
}

}  // namespace

void CaddraCell::registerInterfaceFile() {
    NSBundle::registerNib(kInterfaceFile, [](const std::shared_ptr<NSObject>&) {
        auto c = std::make_shared<CaddraCell>();
        c->setFrame(CGRect{{0, 0}, {320, kRowHeight}});
        c->contentView()->setFrame(c->bounds());
        // Clipping is what hides the expanded part. The two buttons start at y 78, below a
        // 70-point row, and end at 118, inside the 127 points of an expanded one.
        c->setClipsToBounds(true);
        c->contentView()->setClipsToBounds(true);
        c->fileTypeIV = std::make_shared<UIImageView>(CGRect{{12, 13}, {44, 44}});
        c->fileTypeIV->setContentMode(UIViewContentModeScaleAspectFit);
        c->typeMark = label(CGRect{{0, 14}, {44, 16}}, 10, rgb(70, 70, 70));
        c->typeMark->setTextAlignment(NSTextAlignmentCenter);
        // The mark is a child of the icon view, so its frame is in the icon's 44 by 44
        // coordinates.
        c->fileTypeIV->addSubview(c->typeMark);
        c->filenameLb = label(CGRect{{66, 14}, {206, kNameOneLineHeight}}, 14, rgb(40, 40, 40));
        c->filenameLb->setNumberOfLines(2);
        c->detailLb = label(CGRect{{66, 46}, {206, 14}}, 11, rgb(128, 128, 128));
        c->dateLb = label(CGRect{{180, 46}, {92, 14}}, 11, rgb(128, 128, 128));
        // The date and size labels stay hidden because detailLb shows both in one line at the same
        // height.
        c->dateLb->setHidden(true);
        c->fileSizeLb = label(CGRect{{66, 46}, {100, 14}}, 11, rgb(128, 128, 128));
        c->fileSizeLb->setHidden(true);
        c->stretchBtn = std::make_shared<UIButton>(CGRect{{276, 15}, {40, 40}});
        c->stretchBtn->setTitleColor(rgb(120, 120, 120), UIControlStateNormal);
        c->downloadBtn = button(CGRect{{kDownloadX, 78}, {56, 40}}, "下载");
        c->deleteBtn = button(CGRect{{kDeleteX, 78}, {56, 40}}, "删除");
        c->seperator = std::make_shared<UIImageView>(CGRect{{0, kRowHeight - 1}, {320, 1}});
        c->seperator->setBackgroundColor(rgb(214, 214, 214));
        for (const auto& v :
             std::vector<std::shared_ptr<UIView>>{c->fileTypeIV, c->filenameLb, c->detailLb, c->dateLb, c->fileSizeLb,
                                                  c->stretchBtn, c->downloadBtn, c->deleteBtn, c->seperator})
            c->contentView()->addSubview(v);
        // Called by hand once the frame is set, since awakeFromNib sizes the selected background
        // from bounds().
        c->awakeFromNib();
        return std::vector<std::shared_ptr<NSObject>>{c};
    });
}

// Returns null when the bundle yields nothing or something that is not a CaddraCell, so callers
// must check.
std::shared_ptr<CaddraCell> CaddraCell::cellFromNib() {
    registerInterfaceFile();
    auto objects = NSBundle::mainBundle()->loadNibNamed(kInterfaceFile, nullptr);
    return objects.empty() ? nullptr : std::dynamic_pointer_cast<CaddraCell>(objects.front());
}

void CaddraCell::awakeFromNib() {
    contentView()->setBackgroundColor(rgb(241, 241, 241));
    auto selected = std::make_shared<UIView>(bounds());
    auto picture = std::make_shared<UIImageView>(CGRect{{0, 0}, {320, 70}});
    picture->setBackgroundColor(UIColor::clearColor());
    picture->setImage(UIImage::imageNamed("common_cell_seletected_bg_69.png"));
    selected->addSubview(picture);
    setSelectedBackgroundView(selected);
}

void CaddraCell::configureForTableView(UITableView* tableView, const NSIndexPath& indexPath) {
    // With another kind of data source, or no table, screen is null: the buttons keep their old
    // wiring and the arrow points down.
    auto screen = tableView ? std::dynamic_pointer_cast<CaddraViewController>(tableView->dataSource()) : nullptr;
    const long row = indexPath.row;
    if (screen)
        for (const auto& [b, action] : {std::pair{stretchBtn.get(), &CaddraViewController::cellStretchAction},
                                        std::pair{downloadBtn.get(), &CaddraViewController::downloadAction},
                                        std::pair{deleteBtn.get(), &CaddraViewController::deleteAction}}) {
            // The tag is how the row reaches cellStretchAction and downloadAction, so it must be
            // set again whenever the cell moves to another row.
            b->setTag(row);
            // Clears the target left by an earlier use of the cell before adding the current one.
            b->removeTarget(nullptr, UIControlEventTouchUpInside);
            b->addTarget(screen, action, UIControlEventTouchUpInside);
        }
    auto data = qe_globalClassObject<FZCaddraData>();
    const long listCount = static_cast<long>(data->marCaddraList.size());
    std::shared_ptr<FZCaddraCellData> entry;
    // Rows past the first list belong to the failed uploads. With 5 list entries and 2 failed
    // ones, rows 5 and 6 are marFailedList[0] and [1], and row 7 finds no entry and leaves the
    // cell's contents alone.
    const bool failed = row >= listCount;
    if (row >= 0 && !failed)
        entry = data->marCaddraList[static_cast<size_t>(row)];
    else if (failed && row - listCount < static_cast<long>(data->marFailedList.size()))
        entry = data->marFailedList[static_cast<size_t>(row - listCount)];
    if (!entry) return;

    const std::string size = fz_stringWithFileSize(entry->ullFileSize);
    if (!failed) {
        const std::string date = QECommonKits_FZ::dateStringFromUnixTime(static_cast<long>(entry->ullLastModifiedTime));
        detailLb->setText(size + "  |  " + date);
        dateLb->setText(date);
        downloadBtn->setHidden(false);
        // Both buttons go back to their fixed places, because a failed row may have hidden one and
        // moved the other.
        UIView_x::setLeft(*downloadBtn, kDownloadX);
        UIView_x::setLeft(*deleteBtn, kDeleteX);
    } else {
        detailLb->setText(size + "  |  上传失败");
        dateLb->setText("");
        downloadBtn->setHidden(true);
        // A failed upload cannot be downloaded, so the delete button stands alone in the middle:
        // in a 320-point row, (320 - 56) / 2 puts its left edge at 132.
        UIView_x::setLeft(*deleteBtn, (UIView_x::width(*this) - UIView_x::width(*deleteBtn)) / 2);
    }
    filenameLb->setText(entry->strFileName);
    // The hidden text label carries the name for the list's long-press tip.
    textLabel()->setText(entry->strFileName);
    textLabel()->setHidden(true);
    // The type's icon; without the skin's picture, its kind written on a
    // grey square.
    const std::string icon = QECommonKits_FZ::imageNameForFileType(entry->iType);
    auto image = qe_imageNamed(icon);
    fileTypeIV->setImage(image);
    fileTypeIV->setBackgroundColor(image ? UIColor::clearColor() : rgb(200, 205, 210));
    typeMark->setHidden(static_cast<bool>(image));
    const size_t cut = icon.find('_');
    // Keeps what follows the first underscore, so "a_b.png" gives "b.png"; a name without an
    // underscore is shown whole.
    typeMark->setText(cut == std::string::npos ? icon : icon.substr(cut + 1));
    setStretchImages(*stretchBtn, screen && screen->stretchedIndexPath() == indexPath);
    // Starts from one line, since a reused cell may still have the 35-point height of a longer
    // name.
    UIView_x::setHeight(*filenameLb, kNameOneLineHeight);
    if (UILabel_FZ::fz_shrink(*filenameLb)) UIView_x::setHeight(*filenameLb, kNameTwoLinesHeight);
    UIView_x::setBottom(*seperator, UIView_x::height(*this));
}

void CaddraCell::layoutSubviews() {
    UITableViewCell::layoutSubviews();
    // The outlets are empty until the builder has filled them, and a layout pass can come before
    // that.
    if (seperator) UIView_x::setBottom(*seperator, UIView_x::height(*contentView()));
}
