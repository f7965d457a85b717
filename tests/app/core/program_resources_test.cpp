// The program's resources: the build puts the application's resource files
// into the folder "Resources" beside the program, where its main bundle
// finds them, and the forbidden-address list reads its copy from there.
#include <gtest/gtest.h>

#include <string>

#include "common/test_util.h"
#include "core/FZDetectData.h"
#include "core/FZForbiddenUrlInterface.h"
#include "platform/app_environment.h"
#include "qe_framework/NSObject_QE.h"
#include "ui/NSBundle.h"

namespace {

const std::string kResources = std::string(NIMBERA_BINARY_DIR) + "/host/gtk/Resources";

TEST(ProgramResourcesTest, ForbiddenUrlListIsBesideTheProgramAndReadFromThere) {
    const std::string built = kResources + "/forbidden_url.xml";
    ASSERT_TRUE(test_util::file_exists(built)) << built;
    const std::string source =
        test_util::read_text(std::string(NIMBERA_SOURCE_DIR) + "/app/core/resources/forbidden_url.xml");
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(test_util::read_text(built), source);

    AppEnvironment env;
    NSBundle::setMainBundlePath(kResources);
    auto list = FZForbiddenUrlInterface::defaultForbiddenUrlInterface();
    EXPECT_TRUE(list->parseDefaultXML());
    EXPECT_FALSE(qe_globalClassObject<FZDetectData>()->marDetectForbidenUrlList.empty());
    NSBundle::setMainBundlePath("");
}

}  // namespace
