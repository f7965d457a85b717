// The share host client: reading folder lists, streaming addresses, safe
// file names, and the folder requests against the share fake.
#include "detect/FZWirelessShareInterface.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/detect/share_host_fake.h"
#include "core/FZErrorDomains.h"
#include "core/FZWirelessShareData.h"
#include "core/QECommonKits_FZ.h"
#include "platform/app_environment.h"
#include "qe_framework/NSObject_QE.h"

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<std::string> names(const FZWirelessShareFileList& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e->strTaskName);
    return out;
}

class WirelessShareInterface : public ::testing::Test {
  protected:
    AppEnvironment env;
    // The client is not built for each test but taken from the class, so a state set on it, such
    // as the cancel flag, can carry over and has to be put back.
    std::shared_ptr<FZWirelessShareInterface> client = FZWirelessShareInterface::defaultWirelessShareInterface();
};

TEST_F(WirelessShareInterface, AFolderListsPropertyThreeFoldersThenFoldersThenFilesByNameWithoutCase) {
    // The entries come mixed. Folders with prop 3 keep the document's order, so Shared stays
    // before Public; the others are sorted without case, so alpha precedes Movies, and a folder
    // without prop counts as an ordinary one.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><list>"
        "<file name=\"b.avi\" prop=\"1\" size=\"20\" cid=\"C1\" url=\"http://10.0.0.2:5162/b.avi\" pic=\"p.jpg\"/>"
        "<dir name=\"Movies\" prop=\"2\"/>"
        "<dir name=\"Shared\" prop=\"3\"/>"
        "<other name=\"ignored\"/>"
        "<file name=\"A.mkv\" prop=\"7\" size=\"1000\" url=\"http://10.0.0.2:5162/x/A.mkv\"/>"
        "<dir name=\"alpha\"/>"
        "<dir name=\"Public\" prop=\"3\"/>"
        "<file name=\"c.mp4\" size=\"5\" url=\"http://10.0.0.9:5162/c.mp4\"/>"
        "</list>";
    const auto list = client->parseXmlData(bytes(xml), "10.0.0.2", 5162);
    ASSERT_TRUE(list);
    EXPECT_EQ((std::vector<std::string>{"Shared", "Public", "alpha", "Movies", "A.mkv", "b.avi", "c.mp4"}),
              names(*list));
    const auto& a = (*list)[4];
    EXPECT_EQ(0, a->uFileProperty);  // prop 7
    EXPECT_EQ(1000u, a->ullTaskSize);
    EXPECT_EQ("http://10.0.0.2:5162/x/A.mkv", a->strDownloadURL);
    EXPECT_EQ("http://ipadvizzel:@10.0.0.2:5162/1000/x/A.mkv", a->strVodURL);
    EXPECT_EQ(QECommonKits_FZ::getFileTypeFromName("A.mkv"), a->iFileType);
    const auto& b = (*list)[5];
    EXPECT_EQ(1, b->uFileProperty);
    EXPECT_EQ("C1", b->strCid);
    EXPECT_EQ("p.jpg", b->strThumbnailURL);
    EXPECT_EQ(2, (*list)[3]->uFileProperty);
    EXPECT_EQ(0, (*list)[3]->iFileType);  // folders get no file type
    // A file address on another host is not kept.
    EXPECT_EQ("", (*list)[6]->strDownloadURL);
    EXPECT_EQ("", (*list)[6]->strVodURL);
}

TEST_F(WirelessShareInterface, ABodyWithoutEntriesOrNotXmlGivesNoList) {
    // In the last body the folder sits one level too deep: it is not a direct child of the root
    // element.
    for (const std::string& body :
         {std::string("<list></list>"), std::string("<list><dir name=\"a\""), std::string("not xml"), std::string(),
          std::string("<a><b><dir name=\"x\"/></b></a>")})
        EXPECT_FALSE(client->parseXmlData(bytes(body))) << body;
    // Entities that grow without bound and a deep nesting are refused or read
    // without harm.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">";
    // Each entity from b to k first holds ten & marks, which the next loop turns into references
    // to the letter before. As a is ten characters long, b expands to 100 and k to 10^11.
    for (char c = 'b'; c <= 'k'; ++c) laughs += std::string("<!ENTITY ") + c + " \"" + std::string(10, '&') + "\">";
    for (size_t at = laughs.find('&'); at != std::string::npos; at = laughs.find('&', at + 1)) {
        // Skipping the nine characters of "<!ENTITY " reaches the entity's own letter; minus one
        // gives the letter before, so b refers to a.
        const char entity = laughs[laughs.rfind("<!ENTITY ", at) + 9] - 1;
        laughs.replace(at, 1, std::string("&") + entity + ";");
        // Steps to the semicolon of the reference just written, so the next search does not find
        // the same & again and loop for ever.
        at += 2;
    }
    laughs += "]><l><dir name=\"&k;\"/><file name=\"x\" url=\"&k;\"/></l>";
    const auto bomb = client->parseXmlData(bytes(laughs));
    if (bomb) {
        for (const auto& e : *bomb) EXPECT_LT(e->strTaskName.size(), 100000000u);
    }
    EXPECT_FALSE(client->parseXmlData(bytes(std::string(100000, '<'))));
    // The flag alone makes the difference: the same body gives a list again once the flag is
    // lowered.
    client->setBUICanceled(true);
    EXPECT_FALSE(client->parseXmlData(bytes("<l><dir name=\"a\"/></l>")));
    client->setBUICanceled(false);
    EXPECT_TRUE(client->parseXmlData(bytes("<l><dir name=\"a\"/></l>")));
}

// An address converts only with the http scheme, in upper or lower case, and port 5162; the other
// inputs give an empty string. The size becomes the first path part even when it is 0.
TEST_F(WirelessShareInterface, TheStreamingAddressPutsTheSizeAfterThePortMarker) {
    struct Case {
        const char* url;
        uint64_t size;
        const char* vod;
    } cases[] = {
        {"http://H:5162/a/b.mp4", 1000, "http://ipadvizzel:@H:5162/1000/a/b.mp4"},
        {"HTTP://10.0.0.2:5162/x.mkv", 7, "http://ipadvizzel:@10.0.0.2:5162/7/x.mkv"},
        {"http://h:5162/", 0, "http://ipadvizzel:@h:5162/0/"},
        {"http://h:8080/a.mp4", 1, ""},
        {"https://h:5162/a.mp4", 1, ""},
        {"h:5162/a.mp4", 1, ""},
        {"", 1, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.vod, FZWirelessShareInterface::convertToVodUrl(c.url, c.size)) << c.url;
}

TEST_F(WirelessShareInterface, NamesFromAHostBecomeOneNameInsideTheFolder) {
    test_util::TempDir dir;
    ASSERT_EQ(0, mkdir((dir.path() + "/sub").c_str(), 0755));
    struct Case {
        std::string name;
        std::string file;
    } cases[] = {
        {"movie.mp4", "movie.mp4"},
        {"../x", "x"},
        {"a/b", "b"},
        {"", "未命名文件"},
        {"..", "未命名文件"},
        {"/", "未命名文件"},
        {"a\\..\\c", "c"},
        {std::string("n\0ul", 4), "nul"},
        {"sub/..", "未命名文件"},
        {"line\nbreak", "linebreak"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.file, FZWirelessShareSafeFileName(c.name)) << c.name;
        // The folder is given with a detour, /sub/../sub, and the result must be the resolved path
        // plus one name.
        const auto path = FZWirelessSharePathInFolder(dir.path() + "/sub/../sub", c.name);
        ASSERT_TRUE(path) << c.name;
        char real[PATH_MAX];
        ASSERT_NE(nullptr, realpath((dir.path() + "/sub").c_str(), real));
        EXPECT_EQ(std::string(real) + "/" + c.file, *path) << c.name;
    }
    // A folder that cannot be resolved gives no path at all, so a caller has to check before using
    // the result.
    EXPECT_FALSE(FZWirelessSharePathInFolder(dir.path() + "/missing", "a"));
    EXPECT_FALSE(FZWirelessSharePathInFolder("", "a"));
}

// A folder reply with another status reports it unless the user cancelled.
TEST_F(WirelessShareInterface, AnErrorStatusAfterTheUserCancelledReportsNothing) {
    auto module = std::make_shared<FZLogicWirelessShare>();
    client->setDelegate(module);
    sharetest::Recorder seen;
    // This request is not started, so it holds no status from a host; the tag marks it as a folder
    // list reply.
    auto reply = FZWirelessShareHttpRequest::requestWithURL("http://127.0.0.1:9/filelist/");
    reply->tag = FZWirelessShareInterface::kTagFolderList;
    client->setBUICanceled(true);
    client->dealRequestFileList(reply);  // status 0 here stands for any non-200 status
    RunLoop::main().runUntilIdle();
    EXPECT_TRUE(seen.seen.empty());
    // The same reply is handled again with only the flag changed, so the flag alone kept the first
    // pass quiet.
    client->setBUICanceled(false);
    client->dealRequestFileList(reply);
    ASSERT_EQ(1u, seen.seen.size());
    ASSERT_NE(nullptr, seen.seen[0].error);
    EXPECT_EQ(FZInterfaceErrorDomain, seen.seen[0].error->domain());
    EXPECT_EQ("服务器响应错误", seen.seen[0].error->localizedDescription());
}

// Each call lacks a needed value and gets -1 at once; the null openFolderRequest shows that no
// folder request was started.
TEST_F(WirelessShareInterface, ARequestNeedsAnAddressAPathAndAPort) {
    EXPECT_EQ(-1, client->requestRefreshWirelessShareFileList("", 5162, "/", std::nullopt));
    EXPECT_EQ(-1, client->requestRefreshWirelessShareFileList("10.0.0.2", 5162, "", std::nullopt));
    EXPECT_EQ(-1, client->requestRefreshWirelessShareFileList("10.0.0.2", 0, "/", std::nullopt));
    EXPECT_EQ(-1, client->requestTryCreateWirelessShareTask("", 10, "a", ""));
    EXPECT_EQ(nullptr, client->openFolderRequest);
}

}  // namespace
