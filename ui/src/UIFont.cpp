/*
 * Holds a font's family, size and style and turns them into a Pango description and line metrics.
 * The system and by-name factories use one built-in family. Metrics come from the renderer on
 * first request and stay cached in the font.
 */
#include "ui/UIFont.h"

#include <cstdio>

#include "render/text.h"

namespace {
constexpr const char* kSystemFamily = "Noto Sans CJK SC";

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

// A size of zero or less becomes 17. Members initialise in declaration order, so name_ has to be
// declared before family_, which moves the parameter away.
UIFont::UIFont(std::string family, CGFloat size, bool bold)
    : name_(bold ? family + "-Bold" : family), family_(std::move(family)), size_(size > 0 ? size : 17), bold_(bold) {}

std::shared_ptr<UIFont> UIFont::systemFontOfSize(CGFloat size) {
    return std::make_shared<UIFont>(kSystemFamily, size, false);
}

std::shared_ptr<UIFont> UIFont::boldSystemFontOfSize(CGFloat size) {
    return std::make_shared<UIFont>(kSystemFamily, size, true);
}

std::shared_ptr<UIFont> UIFont::italicSystemFontOfSize(CGFloat size) {
    auto font = std::make_shared<UIFont>(kSystemFamily, size, false);
    font->name_ = std::string(kSystemFamily) + "-Italic";
    font->italic_ = true;
    return font;
}

std::shared_ptr<UIFont> UIFont::fontWithName(const std::string& name, CGFloat size) {
    // The name is stored as given but decides nothing except the weight: "Foo-Medium" draws as the
    // bold system family.
    const bool bold = endsWith(name, "-Bold") || endsWith(name, "-BoldMT") || endsWith(name, "-Medium");
    auto font = std::make_shared<UIFont>(kSystemFamily, size, bold);
    font->name_ = name;
    return font;
}

std::shared_ptr<UIFont> UIFont::fontWithSize(CGFloat size) const {
    auto font = std::make_shared<UIFont>(family_, size, bold_);
    font->name_ = name_;
    font->italic_ = italic_;
    return font;
}

void UIFont::measure() const {
    // A negative ascender_ means the font has not been measured yet.
    if (ascender_ >= 0) return;
    const ui_render::FontMetrics m = ui_render::fontMetrics(*this);
    ascender_ = m.ascender;
    descender_ = -m.descender;
    lineHeight_ = m.lineHeight;
}

CGFloat UIFont::ascender() const {
    measure();
    return ascender_;
}
CGFloat UIFont::descender() const {
    measure();
    return descender_;
}
CGFloat UIFont::lineHeight() const {
    measure();
    return lineHeight_;
}

std::string UIFont::pangoDescription() const {
    char size[32];
    // %g drops trailing zeros, so a bold system font of 17.0 gives "Noto Sans CJK SC Bold 17px".
    std::snprintf(size, sizeof size, "%gpx", size_);
    return family_ + (bold_ ? " Bold" : "") + (italic_ ? " Italic " : " ") + size;
}
