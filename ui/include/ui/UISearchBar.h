// A search bar: a rounded text field with a magnifier at its left on a grey
// (or skinned) background. The field is the bar's only subview; keys typed
// into it reach the bar's delegate as text changes, with the field's
// per-change veto passed on as shouldChangeTextInRange; the return key is
// the search button. setText by the program asks nobody.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ui/NSRange.h"
#include "ui/UITextField.h"

class UIImage;
class UISearchBar;

class UISearchBarDelegate {
  public:
    virtual ~UISearchBarDelegate() = default;
    virtual std::optional<bool> searchBarShouldBeginEditing(UISearchBar* /*searchBar*/) { return std::nullopt; }
    virtual void searchBarTextDidBeginEditing(UISearchBar* /*searchBar*/) {}
    virtual std::optional<bool> searchBarShouldEndEditing(UISearchBar* /*searchBar*/) { return std::nullopt; }
    virtual void searchBarTextDidEndEditing(UISearchBar* /*searchBar*/) {}
    virtual std::optional<bool> shouldChangeTextInRange(UISearchBar* /*searchBar*/, NSRange /*range*/,
                                                        const std::string& /*replacement*/) {
        return std::nullopt;
    }
    virtual void textDidChange(UISearchBar* /*searchBar*/, const std::string& /*searchText*/) {}
    virtual void searchBarSearchButtonClicked(UISearchBar* /*searchBar*/) {}
};

class UISearchBar : public UIView {
  public:
    explicit UISearchBar(CGRect frame = CGRect{{0, 0}, {320, 44}});
    ~UISearchBar() override;

    std::shared_ptr<UISearchBarDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<UISearchBarDelegate>& delegate) { delegate_ = delegate; }

    const std::string& text() const;
    void setText(const std::string& text);
    const std::string& placeholder() const;
    void setPlaceholder(const std::string& placeholder);
    // Drawn stretched over the bar instead of the grey background.
    std::shared_ptr<UIImage> backgroundImage() const { return backgroundImage_; }
    void setBackgroundImage(std::shared_ptr<UIImage> image);
    std::shared_ptr<UIColor> tintColor() const { return tintColor_; }
    void setTintColor(std::shared_ptr<UIColor> color);

    // The bar's text field (its subview while nobody took it out).
    const std::shared_ptr<UITextField>& searchField() const { return field_; }

    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;

    void layoutSubviews() override;
    void drawRect(CGRect rect) override;
    CGSize sizeThatFits(CGSize size) const override;

  private:
    class FieldRelay;

    std::weak_ptr<UISearchBarDelegate> delegate_;
    std::shared_ptr<UITextField> field_;
    std::shared_ptr<FieldRelay> relay_;
    std::shared_ptr<UIImage> backgroundImage_;
    std::shared_ptr<UIColor> tintColor_;
};
