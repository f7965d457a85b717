// The data manager and the application, user and device data, on a temporary
// home folder with its own user defaults.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/core/temp_home_test.h"
#include "common/test_util.h"
#include "core/FZAppData.h"
#include "core/FZDataManager.h"
#include "platform/device_facts.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"

namespace {

// Checks how values in the user defaults become fields of FZAppData, and that FZDataManager hands
// out the shared data objects. A settings test stores some defaults, or none, calls restart() so
// that the next access loads the file again, and then either calls started() to read the settings
// for a version or uses a bare FZAppData whose accessors go to the defaults. The assertions cover
// both the fields and what was written back. The last test compares the manager's pointers with
// the class-wide instances instead.
class DataManagerTest : public TempHomeTest {
  protected:
    static std::shared_ptr<NSUserDefaults> defaults() { return NSUserDefaults::standardUserDefaults(); }
    // A fresh application data object started with the stored settings.
    static std::shared_ptr<FZAppData> started(const std::string& version) {
        // An object of its own, not the shared one of qe_globalClassObject, so each call reads the
        // defaults into untouched fields.
        auto app = std::make_shared<FZAppData>();
        app->readStoredSettings(version);
        return app;
    }
    // Reads the defaults again from the file, as the next start would.
    static void restart() { NSUserDefaults::resetStandardUserDefaults(); }
};

TEST_F(DataManagerTest, NoUserDefaultsAtAll) {
    auto app = started("2.1.0");
    // With nothing stored the serve selection is 1 but the search engine is 0. A missing serve
    // selection must therefore be told apart from a stored 0, which StoredSwitchesAndValuesAreRead
    // expects back as 0.
    EXPECT_EQ(app->enumAppServeSelect(), 1);
    EXPECT_EQ(app->defaultAppSearchEngine, 0);
    EXPECT_TRUE(app->b3GProtected);
    EXPECT_TRUE(app->bWebStringFilterEnable);
    EXPECT_TRUE(app->bFirstUsed);
    // A first use is not by itself an upgrade: that also needs a version stored earlier.
    EXPECT_FALSE(app->bUpgradeInstall);
    EXPECT_EQ(app->strLastAppVersion, "");
    EXPECT_EQ(app->strAppVersion, "2.1.0");
    // The getter has a side effect: it answers yes once and then no, so the order and number of
    // calls matter here.
    EXPECT_TRUE(app->bPlayerFirstStart()) << "the first time";
    EXPECT_FALSE(app->bPlayerFirstStart()) << "the second time";
    // Without this the checks below could be met by values held only in memory; now they show what
    // reached the file.
    restart();
    auto d = defaults();
    EXPECT_EQ(d->objectForKey("3GProtect"), Value(true)) << "stored";
    EXPECT_EQ(d->objectForKey("WebStringFilter"), Value(true)) << "stored";
    EXPECT_EQ(d->stringForKey("appVersion"), "2.1.0");
    for (const char* key : FZGuideKeys) EXPECT_EQ(d->objectForKey(key), Value(true)) << key;
    EXPECT_TRUE(d->objectForKey("FZServeSelectKey").isNil()) << "the getter alone stores nothing";
    EXPECT_TRUE(d->objectForKey("FZ_Save_App_Search_Engine").isNil());
}

TEST_F(DataManagerTest, VersionCasesDecideFirstUseUpgradeAndGuides) {
    struct Row {
        const char* what;
        Value stored_version;
        bool first_used, upgrade, guides_reset;
    };
    // An upgrade needs a stored version that differs from 2.1.0. The nil row has none, so it is a
    // first use without an upgrade. The number 210 is stored but does not match the text 2.1.0, so
    // it is handled like an older version.
    const Row rows[] = {
        {"same version", Value("2.1.0"), false, false, false},
        {"older version", Value("2.0.9"), true, true, true},
        {"never stored", Value(), true, false, true},
        {"stored as a number", Value(210), true, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        restart();
        auto d = defaults();
        // The rows share one home folder, so the keys left by the row before, such as the
        // appVersion it stored, have to go first.
        for (const auto& [key, value] : d->dictionaryRepresentation()) d->removeObjectForKey(key);
        d->setObject(r.stored_version, "appVersion");
        d->setBool(false, "FirstShowVodView");  // a guide already seen
        // Both flags start as false, so a true after the start can only come from the reset of the
        // guides.
        d->setBool(false, "playerFirstStart");
        restart();
        auto app = started("2.1.0");
        EXPECT_EQ(app->bFirstUsed, r.first_used);
        EXPECT_EQ(app->bUpgradeInstall, r.upgrade);
        EXPECT_EQ(defaults()->boolForKey("FirstShowVodView"), r.guides_reset);
        // Called once per row, because the call itself uses the flag up.
        EXPECT_EQ(app->bPlayerFirstStart(), r.guides_reset);
        EXPECT_EQ(defaults()->stringForKey("appVersion"), "2.1.0");
        // The field keeps the version found at the start, although the defaults already hold 2.1.0
        // by now.
        EXPECT_EQ(app->strLastAppVersion, r.stored_version.stringValue());
    }
}

TEST_F(DataManagerTest, StoredSwitchesAndValuesAreRead) {
    // Each value differs from what an empty store gives (true, true, 0 and 1), so a setting that
    // was not read would show.
    defaults()->setBool(false, "3GProtect");
    defaults()->setBool(false, "WebStringFilter");
    defaults()->setInteger(2, "FZ_Save_App_Search_Engine");
    defaults()->setInteger(0, "FZServeSelectKey");
    restart();
    auto app = started("1.0");
    EXPECT_FALSE(app->b3GProtected);
    EXPECT_FALSE(app->bWebStringFilterEnable);
    EXPECT_EQ(app->defaultAppSearchEngine, 2);
    EXPECT_EQ(app->enumAppServeSelect(), 0);
}

TEST_F(DataManagerTest, PlayerFirstStartStoredNoStaysNoUntilTheSetterStoresYes) {
    defaults()->setBool(false, "playerFirstStart");
    // readStoredSettings() is not called: the getter and setter work on the defaults directly. A
    // stored false stays false over two calls; after the setter stores true, one call answers true
    // and the next false.
    FZAppData app;
    EXPECT_FALSE(app.bPlayerFirstStart());
    EXPECT_FALSE(app.bPlayerFirstStart());
    app.setBPlayerFirstStart(true);
    EXPECT_EQ(defaults()->objectForKey("playerFirstStart"), Value(true));
    EXPECT_TRUE(app.bPlayerFirstStart());
    EXPECT_FALSE(app.bPlayerFirstStart());
}

TEST_F(DataManagerTest, ServeSelectIsReadAndWrittenEachTime) {
    FZAppData app;
    app.setEnumAppServeSelect(3);
    EXPECT_EQ(defaults()->objectForKey("FZServeSelectKey"), Value(3));
    EXPECT_EQ(app.enumAppServeSelect(), 3);
    // Changed without going through the object; if it had kept the 3 from above, the next check
    // would fail.
    defaults()->setInteger(2, "FZServeSelectKey");
    EXPECT_EQ(app.enumAppServeSelect(), 2) << "no value of its own";
}

TEST_F(DataManagerTest, DefaultsThatCannotBeReadAreSetAsideAndTheApplicationStartsWithDefaults) {
    const std::string path = home_.file("Library/Preferences/nimbera.json");
    defaults()->setBool(false, "3GProtect");
    // Lets go of the loaded defaults before the file is overwritten, so that started() has to load
    // the broken text.
    restart();
    // The text ends in the middle of the word false, so it does not parse, and the stored false
    // must not show through.
    ASSERT_TRUE(test_util::write_file(path, std::string("{\"3GProtect\": fals")));
    auto app = started("1.0");
    EXPECT_TRUE(app->b3GProtected) << "the default";
    EXPECT_TRUE(app->bFirstUsed);
    EXPECT_TRUE(test_util::file_exists(path + ".bad"));
    restart();
    EXPECT_EQ(defaults()->objectForKey("3GProtect"), Value(true)) << "the new document was written";
}

TEST_F(DataManagerTest, TheManagerHoldsEachClassesSharedInstanceWithEmptyLists) {
    auto manager = std::make_shared<FZDataManager>();
    EXPECT_EQ(manager->appData, qe_globalClassObject<FZAppData>());
    EXPECT_EQ(manager->userData, qe_globalClassObject<FZUserData>());
    EXPECT_EQ(manager->caddraData, qe_globalClassObject<FZCaddraData>());
    EXPECT_EQ(manager->localData, qe_globalClassObject<FZLocalData>());
    EXPECT_EQ(manager->reportData, qe_globalClassObject<FZReportData>());
    EXPECT_EQ(manager->deviceData, qe_globalClassObject<FZDeviceData>());
    EXPECT_EQ(manager->uploadData, qe_globalClassObject<FZUploadData>());
    EXPECT_EQ(manager->bufferData, qe_globalClassObject<FZBufferData>());
    EXPECT_EQ(manager->thumbnailData, qe_globalClassObject<FZThumbnailData>());
    EXPECT_EQ(manager->ostrelData, qe_globalClassObject<FZOstrelData>());
    EXPECT_EQ(manager->downloadData, qe_globalClassObject<FZDownloadData>());
    EXPECT_EQ(manager->detectData, qe_globalClassObject<FZDetectData>());
    EXPECT_EQ(manager->vodData, qe_globalClassObject<FZVodData>());
    EXPECT_EQ(manager->playData, qe_globalClassObject<FZPlayData>());
    EXPECT_EQ(manager->wirelessShareData, qe_globalClassObject<FZWirelessShareData>());

    EXPECT_TRUE(manager->localData->marTaskList.empty());
    // Capacity is compared with at least, since a vector may reserve more room than it was asked
    // for.
    EXPECT_GE(manager->localData->marTaskList.capacity(), 20u);
    EXPECT_GE(manager->playData->marSubTitles.capacity(), 6u);
    EXPECT_GE(manager->vodData->marVodList.capacity(), 20u);
    EXPECT_GE(manager->wirelessShareData->marWirelessShareFileList.capacity(), 20u);
    EXPECT_TRUE(manager->bufferData->dicBufferFilePath.empty());

    // Scalars start at zero, texts empty.
    EXPECT_EQ(manager->userData->ullUserId, 0u);
    EXPECT_EQ(manager->userData->enumLoginState, 0);
    EXPECT_TRUE(manager->deviceData->strPeerId.empty());
    EXPECT_EQ(manager->downloadData->uTaskId, 0u);
    EXPECT_FALSE(manager->appData->existPrivPassword());
    EXPECT_FALSE(manager->appData->bExistPrivPassword);

    // A second manager shares the same objects.
    manager->userData->strUsername = "member";
    auto second = std::make_shared<FZDataManager>();
    EXPECT_EQ(second->userData, manager->userData);
    EXPECT_EQ(second->userData->strUsername, "member");
    EXPECT_TRUE(second->dataFromDefaultDatabase().isNil());
    EXPECT_TRUE(second->accountInfoFromDefaultDatabase().isNil());
    // The user data belongs to the class, not to these two managers, so the name is taken out
    // again after use.
    manager->userData->strUsername.clear();
}

}  // namespace
