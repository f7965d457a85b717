// FZAppData: what the application knows about itself: versions and first-run
// facts, its folders, the update facts of the service's configuration, and
// the settings kept in the user defaults. Main thread; no locks.
#pragma once

#include <string>
#include <vector>

#include "platform/ns_object.h"

// User-defaults keys of the application data.
inline constexpr const char* FZAppVersionKey = "appVersion";
inline constexpr const char* FZSaveAppSearchEngineKey = "FZ_Save_App_Search_Engine";
inline constexpr const char* FZServeSelectKey = "FZServeSelectKey";
inline constexpr const char* FZPlayerFirstStartKey = "playerFirstStart";
inline constexpr const char* FZ3GProtectKey = "3GProtect";
inline constexpr const char* FZWebStringFilterKey = "WebStringFilter";
// The first-use guides still to be shown, all set on the first run of a version.
inline constexpr const char* FZGuideKeys[] = {"FirstShowRootView",   "FirstShowOstrelView", "FirstShowVodView",
                                              "FirstShowCaddraView", "FirstShowPlayerView", "FirstShowFolderView",
                                              "FirstDetectFound"};

class FZAppData : public NSObject {
  public:
    // The version of the previous run ("appVersion"); empty on the first run
    // after installation.
    std::string strLastAppVersion;
    // The running version.
    std::string strAppVersion;
    // First run of this version: "appVersion" absent or different.
    bool bFirstUsed = false;
    // Derived: asks the privacy-password logic each time, keeps and answers it.
    bool bExistPrivPassword = false;
    bool existPrivPassword();
    // Folders: caches "/nimberaHD/buffer" and "/nimberaHD/thumbnail";
    // documents "/nimberaHD/ozr", "/nimberaHD/DIviduvezi", "/nimberaHD/vodCache".
    std::string strBufferPath;
    std::string strThumbnailPath;
    std::string strOzrPath;
    std::string strOzrDownloadPath;
    std::string strOzrVodCachePath;
    // Update facts of the service's main configuration.
    std::string strUpdateVersion;
    std::string strWhatIsNew;
    std::string strAppstoreURL;
    std::string strOfficialURL;
    bool bAppUpdate = false;
    bool bMandatoryUpdate = false;
    std::string strReleaseTime;
    // The browser's search engine ("FZ_Save_App_Search_Engine", absent: 0).
    int defaultAppSearchEngine = 0;
    // Derived, no stored value: the service the cloud tab shows (0 file box,
    // 1 offline space, 2 cloud play), read from and written to
    // "FZServeSelectKey" (absent: 1) each time.
    int enumAppServeSelect() const;
    void setEnumAppServeSelect(int value);
    // The member's offline speed-up choice.
    bool bOstrelSpeedUp = false;
    // Derived, one-shot: YES once while "playerFirstStart" is absent or YES
    // (storing NO as it answers), NO while it holds NO. The setter stores.
    bool bPlayerFirstStart();
    void setBPlayerFirstStart(bool value);
    // Mobile-data protection ("3GProtect", absent: YES and stored).
    bool b3GProtected = false;
    // The file-name filter switch ("WebStringFilter", absent: YES and stored).
    bool bWebStringFilterEnable = false;
    // The site tags that the file-name filter removes.
    std::vector<std::string> marWebStringToFilter;
    bool bDisableDolby = false;
    // "appVersion" was present and different: an upgrade.
    bool bUpgradeInstall = false;
    // Distribution channel id.
    std::string strChannelId;

    // Reads the stored settings at start, given the running version: the
    // search engine; "appVersion" into strLastAppVersion, bFirstUsed and
    // bUpgradeInstall (storing the running version, synchronised, when it is
    // absent or differs); on a first run of the version bPlayerFirstStart and
    // every guide key YES; then b3GProtected and bWebStringFilterEnable
    // (absent: YES, stored).
    void readStoredSettings(const std::string& runningVersion);
};
