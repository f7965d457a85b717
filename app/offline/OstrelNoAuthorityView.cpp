/*
 * Builds a fixed notice view in code: a picture, a bold headline and a longer text on a grey
 * ground. viewFromNib registers the builder and then loads the view through the bundle.
 */
#include "offline/OstrelNoAuthorityView.h"

#include <vector>

#include "ui/NSBundle.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"

namespace {

std::shared_ptr<UIColor> rgb(int r, int g, int b) { return UIColor::colorWithRed(r / 255.0, g / 255.0, b / 255.0, 1); }

// The autoresizing mask keeps both side margins and lets the width grow, so the centred text stays
// in the middle of a wider view. Text longer than the given number of lines does not fit.
std::shared_ptr<UILabel> centredLabel(CGRect frame, const std::string& text, std::shared_ptr<UIFont> font,
                                      std::shared_ptr<UIColor> colour, long lines) {
    auto l = std::make_shared<UILabel>(frame);
    l->setBackgroundColor(UIColor::clearColor());
    l->setText(text);
    l->setFont(std::move(font));
    l->setTextColor(std::move(colour));
    l->setTextAlignment(NSTextAlignmentCenter);
    l->setNumberOfLines(lines);
    l->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
    return l;
}

}  // namespace

void OstrelNoAuthorityView::registerInterfaceFile() {
    NSBundle::registerNib(kInterfaceFile, [](const std::shared_ptr<NSObject>&) {
        auto v = std::make_shared<OstrelNoAuthorityView>(CGRect{{0, 0}, {320, 367}});
        v->setBackgroundColor(rgb(241, 241, 241));
        v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
        auto picture = std::make_shared<UIImageView>(CGRect{{110, 70}, {100, 100}});
        picture->setImage(UIImage::imageNamed("ostrel_no_authority.png"));
        // The picture keeps its 100 points and only its margins stretch. They start equal, 110 +
        // 100 + 110 = 320, so it stays centred at other widths.
        picture->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleRightMargin);
        v->addSubview(picture);
        v->addSubview(centredLabel(CGRect{{20, 190}, {280, 22}}, "离线空间是会员专享服务",
                                   UIFont::boldSystemFontOfSize(17), rgb(60, 60, 60), 1));
        v->addSubview(centredLabel(CGRect{{20, 220}, {280, 60}},
                                   "开通会员后，服务器替您下载文件并保存在云端，随时取回到手机或在线播放。",
                                   UIFont::systemFontOfSize(13), rgb(128, 128, 128), 3));
        return std::vector<std::shared_ptr<NSObject>>{v};
    });
}

// Answers null when the bundle yields no object or the first one has another type, so callers have
// to test the result.
std::shared_ptr<OstrelNoAuthorityView> OstrelNoAuthorityView::viewFromNib() {
    registerInterfaceFile();
    auto objects = NSBundle::mainBundle()->loadNibNamed(kInterfaceFile, nullptr);
    if (objects.empty()) return nullptr;
    return std::dynamic_pointer_cast<OstrelNoAuthorityView>(objects.front());
}
