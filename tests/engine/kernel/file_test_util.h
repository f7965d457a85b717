// Shared pieces of the file manager and file record tests: a running engine
// thread with the kernel file modules, data patterns and the python oracle.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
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
using test_util::hex;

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

// Standard output of a shell command without its line ends at the end.
inline std::string run_output(const std::string& cmd) {
    std::string out = test_util::capture(cmd);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

inline std::string tool() {
    return std::string("/usr/bin/python3 ") + NIMBERA_SOURCE_DIR + "/tests/engine/kernel/vx_state_tool.py";
}

// Settings, ranges and the kernel file modules, on a started platform layer.
inline void start_file_modules() {
    ASSERT_EQ(0, settings_init());
    ASSERT_EQ(0, range_module_init());
    ASSERT_EQ(0, file_manager_module_init());
    ASSERT_EQ(0, file_info_module_init());
}

inline void stop_file_modules() {
    file_manager_module_uninit();
    range_module_uninit();
    settings_uninit();
}

// Platform, settings, ranges and the kernel file modules, without the engine thread.
inline void start_modules(const std::string& dir) {
    ASSERT_EQ(0, pw_init((dir + "/log.cfg").c_str()));
    start_file_modules();
}

inline void stop_modules() {
    stop_file_modules();
    pw_uninit();
}

// An engine thread with the kernel file modules started before it.
class KernelFileTest : public enginetest::EngineTest {
  protected:
    void before_start() override { start_file_modules(); }
    void after_stop() override {
        pw_clear_overrides();
        stop_file_modules();
    }
    std::string path() const { return dir_.path() + "/"; }
};

}  // namespace kerneltest
