// Helpers shared by the player library's tests: temporary folders, shell
// commands (ffmpeg, ffprobe) and their output, files read and written whole,
// and media made by the ffmpeg program.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace qiv_test {

// The ffmpeg command with its options for tests: no console input, errors only,
// overwrite. Arguments and the output follow.
inline constexpr const char* kFfmpeg = "ffmpeg -nostdin -v error -y ";

// Makes a new folder /tmp/<prefix>_XXXXXX; its path, or "" on failure.
inline std::string make_temp_dir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
    return mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

// Removes a folder and everything in it; quiet when it is missing.
inline void remove_dir(const std::string& path) {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

// A temporary folder for one test, removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const std::string& prefix) : path_(make_temp_dir(prefix)) {}
    ~TempDir() { remove_dir(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // "" when the folder could not be made.
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; whether it exited with status 0.
inline bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The same with the command's output and messages discarded.
inline bool run_quiet(const std::string& cmd) { return run("(" + cmd + ") >/dev/null 2>&1"); }

// Runs a shell command; what it wrote to its standard output.
inline std::string capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A whole file; empty when it cannot be read.
inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes size bytes at data as the file at path, replacing it.
inline void write_file(const std::string& path, const void* data, size_t size) {
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void write_file(const std::string& path, const std::string& text) {
    write_file(path, text.data(), text.size());
}

// Runs ffmpeg with args and the output dir/name; the output's path, or ""
// when ffmpeg failed.
inline std::string make_media(const std::string& dir, const std::string& name, const std::string& args) {
    const std::string out = dir + "/" + name;
    if (!run(kFfmpeg + args + " '" + out + "'")) return std::string();
    return out;
}

}  // namespace qiv_test
