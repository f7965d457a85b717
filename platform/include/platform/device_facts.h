// Device facts that the phone's system provides and Linux lacks (model,
// machine name, screen, interface names of the Wi-Fi and cellular links,
// carrier proxy, machine identity). Each fact has a Linux default; a host or a
// test replaces it with the setter. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>

// Texts. The getters return a copy of the current value.
std::string device_facts_machine_name();     // default: uname machine, e.g. "x86_64"
std::string device_facts_model();            // default: "Linux"
std::string device_facts_system_name();      // default: uname sysname, e.g. "Linux"
std::string device_facts_system_version();   // default: uname release
std::string device_facts_kernel_release();   // default: uname release
std::string device_facts_device_name();      // default: host name
std::string device_facts_wifi_ifname();      // default: "en0"
std::string device_facts_cellular_ifname();  // default: "pdp_ip0"
std::string device_facts_machine_id_path();  // default: "/etc/machine-id"
std::string device_facts_wap_proxy_probe();  // default: "10.0.0.172"
std::string device_facts_wap_proxy_other();  // default: "10.0.0.200"

void device_facts_set_machine_name(const char* v);
void device_facts_set_model(const char* v);
void device_facts_set_system_name(const char* v);
void device_facts_set_system_version(const char* v);
void device_facts_set_kernel_release(const char* v);
void device_facts_set_device_name(const char* v);
void device_facts_set_wifi_ifname(const char* v);
void device_facts_set_cellular_ifname(const char* v);
void device_facts_set_machine_id_path(const char* v);
void device_facts_set_wap_proxy_probe(const char* v);
void device_facts_set_wap_proxy_other(const char* v);

// The application's folders. The home folder is the root under which the
// application keeps everything (default: $XDG_DATA_HOME/nimbera, else
// $HOME/.local/share/nimbera); the documents and caches folders lie inside it
// ("Documents", "Library/Caches") unless set on their own. No trailing "/".
// Setting the home folder moves the other two with it unless they were set.
std::string device_facts_home_path();
std::string device_facts_documents_path();
std::string device_facts_caches_path();
void device_facts_set_home_path(const char* v);
void device_facts_set_documents_path(const char* v);
void device_facts_set_caches_path(const char* v);

// Physical memory in bytes (default: from sysconf).
uint64_t device_facts_memory_size();
void device_facts_set_memory_size(uint64_t bytes);

// Carrier proxy port (default 80) and how long the proxy probe waits for its
// connection to complete, in milliseconds (default 1000).
uint16_t device_facts_wap_proxy_port();
void device_facts_set_wap_proxy_port(uint16_t port);
int32_t device_facts_wap_proxy_probe_wait_ms();
void device_facts_set_wap_proxy_probe_wait_ms(int32_t ms);

// Main screen: application area in points, the scale (0 = no screen, the
// Linux default) and whether the device is held upright (default 1).
struct DEVICE_SCREEN {
    double app_width;
    double app_height;
    double scale;
    int32_t upright;
};
DEVICE_SCREEN device_facts_screen();
void device_facts_set_screen(const DEVICE_SCREEN& screen);

// Whether the device's hardware (MAC) addresses can be read (default 1; 0
// stands for a device that hides them).
int32_t device_facts_hwaddr_readable();
void device_facts_set_hwaddr_readable(int32_t readable);

// Reads the machine identity text (first line of the machine-id file, blanks
// trimmed); false when it cannot be read or is empty.
bool device_facts_read_machine_id(std::string* out);

// Restores every default (for tests).
void device_facts_reset();
