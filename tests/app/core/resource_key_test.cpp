// The resource key of torrents, eMule and magnet links: links through the
// fake engine behind the engine seam, one torrent file through the real
// engine started in a temporary folder (its info hash checked with Python's
// hashlib over the file's bencoded "info").
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/fakes/fake_ozr.h"
#include "common/test_util.h"
#include "core/QECommonKits_FZ.h"
#include "ozr_api.h"

namespace K = QECommonKits_FZ;

namespace {

TEST(ResourceKeyTest, PlainTextAndEmpty) {
    FakeOzr fake;
    EXPECT_EQ(K::getEigenvalueByUrlOrPath(""), "");
    EXPECT_EQ(K::getEigenvalueByUrlOrPath("http://127.0.0.1/a.mp4"), "http://127.0.0.1/a.mp4");
    EXPECT_TRUE(fake.calls().empty());
}

TEST(ResourceKeyTest, LinksThroughTheEngine) {
    FakeOzr fake;
    for (int i = 0; i < 20; ++i) fake.magnet.info_hash[i] = static_cast<uint8_t>(0xA0 + i);
    for (int i = 0; i < 16; ++i) fake.ed2k.file_hash[i] = static_cast<uint8_t>(i * 17);
    for (int i = 0; i < 20; ++i) fake.torrentInfoHash[i] = static_cast<uint8_t>(255 - i);

    EXPECT_EQ(K::getEigenvalueByUrlOrPath("MAGNET:?xt=urn:btih:x"), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3");
    EXPECT_EQ(K::getEigenvalueByUrlOrPath("ed2k://|file|a.avi|10|x|/"), "00000000112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(K::getEigenvalueByUrlOrPath("/tmp/a.torrent"), "FFFEFDFCFBFAF9F8F7F6F5F4F3F2F1F0EFEEEDEC");
    EXPECT_EQ(fake.openTorrents(), 0);  // the summary was released
    EXPECT_EQ(fake.callCount("ozr_open_torrent"), 1u);
    EXPECT_EQ(fake.calls().front(), "ozr_parse_magnet_link(MAGNET:?xt=urn:btih:x)");

    // Refusals of the engine give "".
    fake.setStatus("ozr_parse_magnet_link", 1624);
    fake.setStatus("ozr_parse_ed2k_link", -1);
    fake.setStatus("ozr_open_torrent", 1624);
    EXPECT_EQ(K::getEigenvalueByUrlOrPath("magnet:?xt=bad"), "");
    EXPECT_EQ(K::getEigenvalueByUrlOrPath("ed2k://|file|bad"), "");
    EXPECT_EQ(K::getEigenvalueByUrlOrPath("/missing.torrent"), "");
}

// Bencoded single-file torrent; its info hash by Python's hashlib.
TEST(ResourceKeyTest, TorrentFileThroughTheRealEngine) {
    test_util::TempDir dir;
    const std::string engineDir = dir.path() + "/engine";
    ASSERT_EQ(mkdir(engineDir.c_str(), 0755), 0);
    const std::string info =
        "d6:lengthi12345e4:name5:a.mp412:piece lengthi16384e6:pieces20:" + std::string(20, 'x') + "e";
    const std::string torrent = "d8:announce27:http://127.0.0.1:1/announce4:info" + info + "e";
    const std::string path = dir.path() + "/a.torrent";
    ASSERT_TRUE(test_util::write_file(path, torrent));
    std::string expected = test_util::capture(
        "/usr/bin/python3 -c \"import hashlib,sys;d=open(sys.argv[1],'rb').read();"
        "i=d.index(b'4:info')+6;print(hashlib.sha1(d[i:-1]).hexdigest().upper())\" " +
        path);
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    ASSERT_EQ(expected.size(), 40u);

    EXPECT_EQ(K::getEigenvalueByUrlOrPath(path), "");  // engine not running: refused
    ASSERT_EQ(ozr_init(engineDir.c_str(), static_cast<uint32_t>(engineDir.size())), 0);
    EXPECT_EQ(K::getEigenvalueByUrlOrPath(path), expected);
    EXPECT_EQ(K::getEigenvalueByUrlOrPath(dir.path() + "/none.torrent"), "");
    EXPECT_EQ(ozr_uninit(), 0);
}

}  // namespace
