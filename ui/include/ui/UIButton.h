// A button: per-state titles, title colours, images and background images
// (a state without its own falls back to the normal state's), content,
// title and image edge insets. The title label and image view are
// subviews laid out in layoutSubviews.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ui/UIControl.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"

// Values count up from 0, so UIButtonTypeContactAdd is 5, the same numbers as in UIKit; a new
// entry placed anywhere but last would renumber those after it.
enum UIButtonType {
    UIButtonTypeCustom = 0,
    UIButtonTypeRoundedRect,
    UIButtonTypeDetailDisclosure,
    UIButtonTypeInfoLight,
    UIButtonTypeInfoDark,
    UIButtonTypeContactAdd,
};

class UIButton : public UIControl {
  public:
    UIButton();
    explicit UIButton(CGRect frame);
    UIButton(UIButtonType type, CGRect frame);

    static std::shared_ptr<UIButton> buttonWithType(UIButtonType type);
    UIButtonType buttonType() const { return type_; }

    void setTitle(const std::string& title, unsigned state);
    std::string titleForState(unsigned state) const;
    // The current... getters read state() on each call and keep no copy, so after a change of
    // state the same call can give another title, colour or image.
    std::string currentTitle() const { return titleForState(state()); }
    void setTitleColor(std::shared_ptr<UIColor> color, unsigned state);
    std::shared_ptr<UIColor> titleColorForState(unsigned state) const;
    std::shared_ptr<UIColor> currentTitleColor() const { return titleColorForState(state()); }
    void setTitleShadowColor(std::shared_ptr<UIColor> color, unsigned state);
    std::shared_ptr<UIColor> titleShadowColorForState(unsigned state) const;
    void setImage(std::shared_ptr<UIImage> image, unsigned state);
    std::shared_ptr<UIImage> imageForState(unsigned state) const;
    std::shared_ptr<UIImage> currentImage() const { return imageForState(state()); }
    void setBackgroundImage(std::shared_ptr<UIImage> image, unsigned state);
    std::shared_ptr<UIImage> backgroundImageForState(unsigned state) const;
    std::shared_ptr<UIImage> currentBackgroundImage() const { return backgroundImageForState(state()); }

    // These are borrowed pointers: the button keeps ownership through its shared_ptr members, so a
    // caller must not delete them or hold them longer than the button lives.
    UILabel* titleLabel() const { return titleLabel_.get(); }
    UIImageView* imageView() const { return imageView_.get(); }

    UIEdgeInsets contentEdgeInsets() const { return contentEdgeInsets_; }
    void setContentEdgeInsets(UIEdgeInsets i);
    UIEdgeInsets titleEdgeInsets() const { return titleEdgeInsets_; }
    void setTitleEdgeInsets(UIEdgeInsets i);
    UIEdgeInsets imageEdgeInsets() const { return imageEdgeInsets_; }
    void setImageEdgeInsets(UIEdgeInsets i);
    bool adjustsImageWhenHighlighted() const { return adjustsImageWhenHighlighted_; }
    // Only stores the flag; it asks for neither layout nor redraw itself. The same goes for the
    // two flag setters below.
    void setAdjustsImageWhenHighlighted(bool on) { adjustsImageWhenHighlighted_ = on; }
    bool adjustsImageWhenDisabled() const { return adjustsImageWhenDisabled_; }
    void setAdjustsImageWhenDisabled(bool on) { adjustsImageWhenDisabled_ = on; }
    bool showsTouchWhenHighlighted() const { return showsTouchWhenHighlighted_; }
    void setShowsTouchWhenHighlighted(bool on) { showsTouchWhenHighlighted_ = on; }

    // Where the parts go for the bounds.
    CGRect contentRectForBounds(CGRect bounds) const;
    // Takes the content rectangle, not the bounds, so contentRectForBounds has to run first and
    // its result be passed in, here and for the image.
    CGRect titleRectForContentRect(CGRect contentRect) const;
    CGRect imageRectForContentRect(CGRect contentRect) const;
    // The background covers the whole bounds; contentEdgeInsets do not shrink it.
    CGRect backgroundRectForBounds(CGRect bounds) const { return bounds; }

    void layoutSubviews() override;
    CGSize sizeThatFits(CGSize size) const override;
    void drawRect(CGRect rect) override;
    std::string accessibilityLabel() const override;

  protected:
    void stateChanged() override;

  private:
    // One template serves the string, colour and image tables, which differ only in their value
    // type.
    template <class T>
    static T lookup(const std::map<unsigned, T>& table, unsigned state);
    void refresh();

    UIButtonType type_ = UIButtonTypeCustom;
    // The key is the whole state mask, so a combination is an entry of its own: with UIKit's
    // values, highlighted (1) and selected (4) together look up key 5, not key 1 or 4.
    std::map<unsigned, std::string> titles_;
    std::map<unsigned, std::shared_ptr<UIColor>> titleColors_, titleShadowColors_;
    std::map<unsigned, std::shared_ptr<UIImage>> images_, backgroundImages_;
    std::shared_ptr<UILabel> titleLabel_;
    std::shared_ptr<UIImageView> imageView_;
    // Has no accessor, unlike the label and image view, so code outside the class sets the
    // background only through setBackgroundImage.
    std::shared_ptr<UIImageView> backgroundView_;
    // The empty braces value-initialise all three, so a new button starts with no insets.
    UIEdgeInsets contentEdgeInsets_{}, titleEdgeInsets_{}, imageEdgeInsets_{};
    bool adjustsImageWhenHighlighted_ = true, adjustsImageWhenDisabled_ = true, showsTouchWhenHighlighted_ = false;
};
