// libFuzzer harness: the file name a P2SP data manager chooses from outside
// texts. Input: user name, stored suffix and origin URL, separated by new
// lines. Whatever they hold, the name must be one plain entry of the folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/kernel/data_manager.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/settings.h"

static std::string g_dir;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/data_manager_name_fuzz_XXXXXX";
    g_dir = mkdtemp(tmpl);
    g_dir += "/";
    settings_init();
    range_module_init();
    // Names the search must step around.
    for (const char* taken : {"a.mp4", "a.mp4.vx", "b", "c_1.avi.vx"}) {
        const std::string path = g_dir + taken;
        if (FILE* f = std::fopen(path.c_str(), "wb")) std::fclose(f);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t a = input.find('\n');
    const size_t b = a == std::string::npos ? std::string::npos : input.find('\n', a + 1);
    const std::string user = input.substr(0, a);
    const std::string suffix =
        a == std::string::npos ? "" : input.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    const std::string url = b == std::string::npos ? "" : input.substr(b + 1);

    auto dm = std::make_unique<DATA_MANAGER>();
    if (data_manager_init(dm.get(), nullptr) != 0) std::abort();
    data_manager_set_file_and_urls(dm.get(), user.c_str(), g_dir.c_str(), url.c_str(), nullptr);
    data_manager_set_file_suffix(dm.get(), suffix.c_str());
    if (data_manager_make_file_name(dm.get()) == 0) {
        const std::string name = dm->file.file_name;
        const std::string stem = name.substr(0, name.size() - 3);
        if (name.size() < 4 || name.compare(name.size() - 3, 3, ".vx") != 0 || stem == "." || stem == ".." ||
            name.find('/') != std::string::npos || stem.size() > DM_MAX_NAME ||
            g_dir.size() + name.size() + 4 > FI_MAX_FULL_PATH) {
            std::abort();
        }
        for (const char c : name) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
        }
    }
    // No engine thread here: the record is taken apart directly.
    file_info_uninit(&dm->file);
    correct_manager_uninit(&dm->correct_manager);
    range_map_clear(&dm->range_map);
    range_list_clear(&dm->cid_ranges);
    return 0;
}
