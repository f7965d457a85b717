// Helpers of the BitTorrent data-side tests: torrents written from a list of
// file sizes (bencoded here, key order by hand), deterministic payloads with
// their piece hashes by python's hashlib, and torrents loaded the way a task
// loads them.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "engine/p2p/torrent.h"

namespace bttest {

struct FileSpec {
    std::string path;  // "a/b.txt": folders and the name
    uint64_t size;
};

// Bytes of a payload file: a stream that depends on its name and position.
inline std::string payload(const std::string& name, uint64_t size) {
    std::string s(size, '\0');
    uint32_t h = 2166136261u;
    for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    for (uint64_t i = 0; i < size; ++i) {
        h = h * 1103515245u + 12345u;
        s[i] = static_cast<char>(h >> 16);
    }
    return s;
}

// True when something listens on the loopback port.
inline bool port_open(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(s);
    return ok;
}

inline std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A multi-file torrent (title is its folder); pieces: the "pieces" bytes
// (20 zero bytes a piece when empty).
inline std::string torrent_bytes(const std::string& title, const std::vector<FileSpec>& files, uint32_t piece_length,
                                 std::string pieces = "") {
    uint64_t total = 0;
    for (const auto& f : files) total += f.size;
    if (pieces.empty()) pieces.assign(((total + piece_length - 1) / piece_length) * 20, '\0');
    std::string list = "l";
    for (const auto& f : files) {
        std::string path = "l";
        size_t start = 0;
        for (;;) {
            const size_t slash = f.path.find('/', start);
            path += bstr(f.path.substr(start, slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        path += "e";
        list += "d6:lengthi" + std::to_string(f.size) + "e4:path" + path + "e";
    }
    list += "e";
    return "d8:announce" + bstr("http://127.0.0.1:1/announce") + "4:infod5:files" + list + "4:name" + bstr(title) +
           "12:piece lengthi" + std::to_string(piece_length) + "e6:pieces" + bstr(pieces) + "ee";
}

// A TORRENT read as a task reads it (prescan, create, title, encoding, parse).
inline TORRENT* load_torrent(const std::string& path, SET* selection = nullptr, uint32_t mode = 2) {
    uint32_t encoding = 0, count = 0;
    char title[512];
    uint32_t title_len = sizeof(title);
    EXPECT_EQ(torrent_prescan(path.c_str(), mode, &encoding, &count, title, &title_len), 0);
    TORRENT* t = nullptr;
    EXPECT_EQ(torrent_create(&t, mode, selection), 0);
    if (t == nullptr) return nullptr;
    torrent_set_title(t, title, title_len);
    torrent_set_encoding(t, encoding);
    const int32_t ret = torrent_parse_file(t, path.c_str());
    EXPECT_EQ(ret, 0);
    if (ret != 0) {
        torrent_destroy(t);
        return nullptr;
    }
    return t;
}

inline TORRENT* write_and_load(const test_util::TempDir& dir, const std::string& title,
                               const std::vector<FileSpec>& files, uint32_t piece_length, SET* selection = nullptr) {
    const std::string path = dir.file(title + ".torrent");
    EXPECT_TRUE(test_util::write_file(path, torrent_bytes(title, files, piece_length)));
    return load_torrent(path, selection);
}

}  // namespace bttest

#include "engine/kernel/data_manager.h"
#include "engine/kernel/file_test_util.h"
#include "engine/p2p/bt_range_switch.h"

namespace bttest {

// An engine thread with the kernel's file and data modules, the torrent
// reader and the range switch pools.
class BtEngineTest : public kerneltest::KernelFileTest {
  protected:
    void before_start() override {
        KernelFileTest::before_start();
        ASSERT_EQ(0, data_manager_module_init());
        ASSERT_EQ(0, torrent_module_init());
        ASSERT_EQ(0, bt_range_switch_module_init());
    }
    void after_stop() override {
        bt_range_switch_module_uninit();
        torrent_module_uninit();
        data_manager_module_uninit();
        KernelFileTest::after_stop();
    }
};

}  // namespace bttest
