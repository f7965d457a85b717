// QECommonKits: the framework's kit of class methods: the object register's
// calls, forwarded to the framework object's register (with the register
// switched off they do nothing and answer 0 or null); loading animations,
// address and link kits, version and device checks, view and table aids.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ns_object.h"
#include "qe_framework/QECTimer.h"
#include "qe_framework/QECommonKits_MessageBox.h"

class QEGIFImageView;
class UITableView;
class UITableViewDataSource;
class UITableViewDelegate;
class UIView;
class UIViewController;

class QECommonKits : public QECommonKits_MessageBox {
  public:
    static uint64_t registerObject(const std::shared_ptr<NSObject>& object);
    static void unregisterObject(uint64_t regId);
    static std::shared_ptr<NSObject> getObjectByRegID(uint64_t regId);
    static std::shared_ptr<NSObject> popObjectByRegID(uint64_t regId);

    // The timer service's calls (QECTimer); with the service off they do
    // nothing.
    static void setTimer(uint64_t timerId, double interval, bool repeats, QECTimerProc pCFunc, void* pUserData);
    static void killTimer(uint64_t timerId);

    // Loading animations: a new GIF view playing the main bundle's GIF named
    // by the skin's imgLoadingAnimateWhite (imgLoadingAnimateGray), type
    // "gif" (no name: the bundle's first GIF), at speed rate 2.0. Without the
    // file the view has no frames.
    static std::shared_ptr<QEGIFImageView> createWhiteLoadingAniImageView();
    static std::shared_ptr<QEGIFImageView> createGrayLoadingAniImageView();

    // YES for exactly four parts separated by ".", each of one to three
    // digits "0"-"9" with a value of 0-255.
    static bool isIpValid(const std::string& text);
    // Opens the address through the shared application, with "http://" put
    // in front unless it begins with "http://" or "https://" (either case);
    // the opener's answer.
    static bool stepInWebSite(const std::string& address);
    // Opens the store's review page of the application of that store id.
    static bool gotoAppstoreForRating(const std::string& appId);

    // The system version text (a device fact).
    static std::string getIOSVersion();
    // YES when the whole major number of the system version (its leading
    // digits; 0 without any) is below 5.
    static bool iosVersionBelow5();
    // The main bundle's "CFBundleVersion"; nil when it has none.
    static std::optional<std::string> getAppVersion();
    // The device's peer id: the first usable hardware address as 12 upper-case
    // hexadecimal digits and "003V" (QEPeerid.h).
    static std::string getPeerid();
    // YES for a device model that begins with "iPod", or a main screen of at
    // most 320 pixels wide or 480 high.
    static bool deviceIsLowPerformance();
    // The main screen's scale is above 1.
    static bool deviceIsRetina();
    // The flag's value, which is then cleared; NO for a null pointer.
    static bool judgeBoolForOnce(bool* flag);

    // The parent on systems below 5, else the presenting controller.
    static std::shared_ptr<UIViewController> getParentViewControllerOf(const UIViewController* controller);
    // Places the tip in a new white container (the host's width, twice its
    // height) on the host, after taking away an earlier placement of it;
    // the container, or null for a null tip or host.
    static std::shared_ptr<UIView> appendImageTip(const std::shared_ptr<UIView>& tip, UIView* onView);
    // Takes the tip and its container away.
    static void removeImageTip(const std::shared_ptr<UIView>& tip);

    // The height of every section header (where the delegate answers) and row.
    static float calcTableCellTotalHeight(UITableViewDataSource* dataSource, UITableViewDelegate* delegate,
                                          UITableView* tableView);
    template <class T>
    static float calcTableCellTotalHeight(T* object, UITableView* tableView) {
        return calcTableCellTotalHeight(static_cast<UITableViewDataSource*>(object),
                                        static_cast<UITableViewDelegate*>(object), tableView);
    }
    // When the rows end above the table's bottom the footer gets the bar
    // shadow and a height of 0 and becomes the table's footer; otherwise the
    // table's footer is cleared.
    static void checkToAppendFooterView(UITableViewDataSource* dataSource, UITableViewDelegate* delegate,
                                        UITableView* tableView, const std::shared_ptr<UIView>& footerView);
    template <class T>
    static void checkToAppendFooterView(T* object, UITableView* tableView, const std::shared_ptr<UIView>& footerView) {
        checkToAppendFooterView(static_cast<UITableViewDataSource*>(object), static_cast<UITableViewDelegate*>(object),
                                tableView, footerView);
    }
    // A footer of the table's bounds holding a white view twice as high.
    static std::shared_ptr<UIView> createDoubleHeightFooterForTableView(UITableView* tableView);
};
