// A font: a family name and a size in points. The system font is Noto Sans
// CJK (pinned by the fontconfig file of the tests), so Chinese text measures
// and draws the same everywhere.
#pragma once

#include <memory>
#include <string>

#include "platform/ns_object.h"
#include "platform/ui_geometry.h"

class UIFont : public NSObject {
  public:
    UIFont(std::string family, CGFloat size, bool bold);

    static std::shared_ptr<UIFont> systemFontOfSize(CGFloat size);
    static std::shared_ptr<UIFont> boldSystemFontOfSize(CGFloat size);
    static std::shared_ptr<UIFont> italicSystemFontOfSize(CGFloat size);
    // A named font ("Helvetica-Bold", "STHeitiSC-Light"); the system family
    // stands in for names the machine does not have, "-Bold" keeps the weight.
    static std::shared_ptr<UIFont> fontWithName(const std::string& name, CGFloat size);
    std::shared_ptr<UIFont> fontWithSize(CGFloat size) const;
    static CGFloat systemFontSize() { return 14; }
    static CGFloat labelFontSize() { return 17; }
    static CGFloat buttonFontSize() { return 18; }

    const std::string& fontName() const { return name_; }
    const std::string& familyName() const { return family_; }
    CGFloat pointSize() const { return size_; }
    bool isBold() const { return bold_; }
    bool isItalic() const { return italic_; }
    // Font metrics in points, measured with Pango.
    CGFloat ascender() const;
    CGFloat descender() const;  // negative, as on the platform
    CGFloat lineHeight() const;

    // The Pango font description string ("Noto Sans CJK SC Bold 14px").
    std::string pangoDescription() const;

  private:
    std::string name_;
    std::string family_;
    CGFloat size_;
    bool bold_;
    bool italic_ = false;
    mutable CGFloat ascender_ = -1, descender_ = 0, lineHeight_ = 0;
    void measure() const;
};
