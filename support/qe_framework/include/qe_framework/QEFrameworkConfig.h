// The framework's skin: names of image resources, colours, a font and the
// metrics record that the framework's widgets and the application's
// pull-to-refresh views read when they are made or first laid out. Every
// value starts empty (or at the record's defaults) until the application sets
// it during launch.
#pragma once

#include <memory>
#include <string>

#include "platform/ns_object.h"
#include "platform/ui_geometry.h"

class UIColor;
class UIFont;

// The metrics record, copied in and out as a whole (QEVC / setQEVC). Named
// without the leading "_" and capital that C++ reserves.
struct tagSQEValueConfig {
    float fNaviDefHeight = 0;
    float fNaviBtnDefHeight = 0;
    float fNaviBKLeftCap = 0;
    float fNaviBKTopCap = 0;
    float fNaviBackBtnLeftCap = 0;
    float fNaviBackBtnTopCap = 0;
    float fNaviBackBtnMaxWidth = 0;
    float fNaviBtnLeftCap = 0;
    float fNaviBtnTopCap = 0;
    float fNaviBtnMaxWidth = 0;
    float fNaviImgBtnDefWidth = 0;
    float fNaviImgBtnDefHeight = 0;
    float fTabBarDefHeight = 0;
    float fTabBarBKLeftCap = 0;
    float fTabBarBKTopCap = 0;
    float fLabelBtnHeight = 0;
    UIEdgeInsets sLabelBtnInsets;
    UIEdgeInsets sAlertInsets;
    float fQETableHeaderDefHeight = 0;
    float fQETableCellDefHeight = 0;
    float fBarShadowHeight = 0;
    float fQEActivityIndicatorViewFontSize = 0;
};

class QEFrameworkConfig : public NSObject {
  public:
    // The record's defaults: cell height 44, bar shadow 4, indicator font 13.
    QEFrameworkConfig();

    const tagSQEValueConfig& QEVC() const { return vc_; }
    void setQEVC(const tagSQEValueConfig& vc) { vc_ = vc; }

    // Image resource names.
    std::string imgAlertBK;
    std::string imgNaviBK;
    std::string imgNaviBackBtnNormal;
    std::string imgNaviBackBtnDown;
    std::string imgNaviBtnNormal;
    std::string imgNaviBtnDown;
    std::shared_ptr<UIColor> clrNaviBtnText;
    std::shared_ptr<UIFont> fontNaviButton;
    // GIF resource names.
    std::string imgLoadingAnimateWhite;
    std::string imgLoadingAnimateGray;
    std::string imgEGOHeaderDefaultArrow;
    std::string imgEGOFooterDefaultArrow;
    std::string imgBtnGoTop;
    std::string imgLabelBtnBK;
    std::shared_ptr<UIColor> clrLabelBarText;
    std::string imgSearchIcon;
    std::string imgTabBarBK;
    std::string imgCheckButtonChecked;
    std::string imgCheckButtonUnchecked;
    std::string imgTableAccessArrow;
    std::shared_ptr<UIColor> clrQETableBK;
    std::shared_ptr<UIColor> clrQETableSep;
    std::shared_ptr<UIColor> clrQETableSecText;
    std::shared_ptr<UIColor> clrQETableText;

  private:
    tagSQEValueConfig vc_;
};
