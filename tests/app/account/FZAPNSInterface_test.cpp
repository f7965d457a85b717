// The push token's upload against the account-service fake (which logs every
// request): nothing without a token, user id 0 sent as "uid=0", and values
// that hold "&", "=", blanks or non-ASCII text arrive unchanged because each
// is percent-encoded.
#include "core/FZAPNSInterface.h"

#include <gtest/gtest.h>

#include "account_test_support.h"
#include "core/FZAppData.h"
#include "core/FZDeviceData.h"
#include "core/FZLogicAPNS.h"
#include "core/FZUpdateInterface.h"
#include "core/FZUserData.h"

namespace {

using account_test::AccountTest;

class APNSTest : public AccountTest {
  protected:
    void SetUp() override {
        AccountTest::SetUp();
        startAccountFake(nlohmann::json::object());
        FZConfigServer::setServerAddress(FZUserActionInterface::serverAddress());
    }
    void TearDown() override {
        FZConfigServer::setServerAddress("http://config.nimbera.invalid");
        AccountTest::TearDown();
    }
};

TEST_F(APNSTest, NoTokenNoRequest) {
    qe_globalClassObject<FZDeviceData>()->strDeviceToken.clear();
    EXPECT_TRUE(centre->apnsLogic->reqDeviceTokenUpload().isNil());
    // A later upload with a token is the first request the fake sees.
    qe_globalClassObject<FZDeviceData>()->strDeviceToken = "00ff";
    centre->apnsLogic->reqDeviceTokenUpload();
    ASSERT_TRUE(waitForRequests(1));
    EXPECT_EQ(accountRequests()[0]["query"]["dt"], "00ff");
    EXPECT_EQ(accountRequests().size(), 1u);
}

TEST_F(APNSTest, EveryValueArrivesWhole) {
    auto device = qe_globalClassObject<FZDeviceData>();
    device->strDeviceToken = "0a1b2c3d4e5f";
    device->strPeerId = "PEER&id=1";
    device->strSystemVersion = "Debian 12 (bookworm)";
    qe_globalClassObject<FZAppData>()->strAppVersion = "2.1.0+测试";
    qe_globalClassObject<FZUserData>()->ullUserId = 0;
    centre->apnsLogic->reqDeviceTokenUpload();
    ASSERT_TRUE(waitForRequests(1));
    const auto r = accountRequests()[0];
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["path"], "/reportToken");
    const nlohmann::json query = {{"uid", "0"},           {"pid", "PEER&id=1"},
                                  {"dt", "0a1b2c3d4e5f"}, {"iv", "Debian 12 (bookworm)"},
                                  {"av", "2.1.0+测试"},   {"type", "1"}};
    EXPECT_EQ(r["query"], query);

    qe_globalClassObject<FZUserData>()->ullUserId = 9000000000ULL;
    centre->apnsLogic->reqDeviceTokenUpload();
    ASSERT_TRUE(waitForRequests(2));
    EXPECT_EQ(accountRequests()[1]["query"]["uid"], "9000000000");
}

}  // namespace
