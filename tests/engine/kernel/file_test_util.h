// Shared pieces of the file manager and file record tests: a running engine
// thread with the kernel file modules, data patterns and the python oracle.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernel/data_receiver.h"
#include "engine/kernel/file_info.h"
#include "engine/kernel/file_manager.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/engine_test_util.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_init.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/settings.h"

namespace kerneltest {

using namespace std::chrono_literals;
using enginetest::on_engine;

constexpr uint32_t kUnit = 16384;

// Byte i of the test file: depends only on the position, so overlapping
// writes of it agree.
inline uint8_t pattern_byte(uint64_t pos) { return static_cast<uint8_t>((pos * 131 + (pos >> 9) * 7 + 3) & 0xFF); }

inline std::vector<uint8_t> pattern(uint64_t size) {
    std::vector<uint8_t> v(size);
    for (uint64_t i = 0; i < size; ++i) v[i] = pattern_byte(i);
    return v;
}

// A buffer node holding the pattern for [index, index + num) of a file of size bytes.
inline RANGE_DATA_BUFFER* pattern_node(uint32_t index, uint32_t num, uint64_t size) {
    uint64_t start = uint64_t(index) * kUnit;
    uint64_t len = uint64_t(num) * kUnit;
    if (start + len > size) len = size - start;
    RANGE_DATA_BUFFER* node = nullptr;
    EXPECT_EQ(0, data_receiver_alloc_buffer_node(&node));
    void* mem = nullptr;
    EXPECT_EQ(0, pw_malloc(num * kUnit, &mem));
    for (uint64_t i = 0; i < len; ++i) static_cast<uint8_t*>(mem)[i] = pattern_byte(start + i);
    node->range = RANGE{index, num};
    node->data_length = static_cast<uint32_t>(len);
    node->buffer_length = num * kUnit;
    node->buffer = static_cast<char*>(mem);
    return node;
}

// Polls cond (evaluated on the engine thread) until true or time-out.
inline bool wait_engine(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        bool ok = false;
        on_engine([&] { ok = cond(); });
        if (ok) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

inline std::string run_output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

inline std::string tool() {
    return std::string("/usr/bin/python3 ") + NIMBERA_SOURCE_DIR + "/tests/engine/kernel/vx_state_tool.py";
}

inline std::string hex(const uint8_t* d, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Platform, settings, ranges and the kernel file modules, without the engine thread.
inline void start_modules(const std::string& dir) {
    ASSERT_EQ(0, pw_init((dir + "/log.cfg").c_str()));
    ASSERT_EQ(0, settings_init());
    ASSERT_EQ(0, range_module_init());
    ASSERT_EQ(0, file_manager_module_init());
    ASSERT_EQ(0, file_info_module_init());
}

inline void stop_modules() {
    file_manager_module_uninit();
    range_module_uninit();
    settings_uninit();
    pw_uninit();
}

class KernelFileTest : public ::testing::Test {
 protected:
    void SetUp() override {
        start_modules(dir_.path());
        ASSERT_EQ(0, asyn_start_thread(nullptr, nullptr, nullptr, nullptr));
    }
    void TearDown() override {
        EXPECT_EQ(0, asyn_stop_thread());
        pw_clear_overrides();
        stop_modules();
    }
    std::string path() const { return dir_.path() + "/"; }

    pwtest::TempDir dir_;
};

}  // namespace kerneltest
