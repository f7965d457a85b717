// Helpers shared by the player library's tests: temporary folders, shell
// commands (ffmpeg, ffprobe) and their output, files read and written whole,
// and media made by the ffmpeg program.
#pragma once

#include <string>

#include "common/test_util.h"

namespace qiv_test {

// The ffmpeg command with its options for tests: no console input, errors only,
// overwrite. Arguments and the output follow.
inline constexpr const char* kFfmpeg = "ffmpeg -nostdin -v error -y ";

using test_util::capture;
using test_util::make_temp_dir;
using test_util::read_file;
using test_util::remove_dir;
using test_util::TempDir;
using test_util::write_file;

// Runs a shell command; whether it exited with status 0.
inline bool run(const std::string& cmd) { return test_util::run_status(cmd) == 0; }

// The same with the command's output and messages discarded.
inline bool run_quiet(const std::string& cmd) { return run("(" + cmd + ") >/dev/null 2>&1"); }

// Runs ffmpeg with args and the output dir/name; the output's path, or ""
// when ffmpeg failed.
inline std::string make_media(const std::string& dir, const std::string& name, const std::string& args) {
    const std::string out = dir + "/" + name;
    if (!run(kFfmpeg + args + " '" + out + "'")) return std::string();
    return out;
}

}  // namespace qiv_test
