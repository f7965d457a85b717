// Test hooks of the peer id: a scripted interface table in place of the
// machine's, and clearing the process-wide caches.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct QE_PEERID_LINK {
    std::string name;
    bool loopback = false;
    std::vector<uint8_t> address;  // the link-level address bytes
};

// Reads the table into *links; false: the table cannot be read.
using QE_PEERID_LINK_SOURCE = std::function<bool(std::vector<QE_PEERID_LINK>* links)>;

// Replaces the machine's interface table (null: back to getifaddrs) and
// clears both caches.
void qe_peerid_set_link_source_for_test(QE_PEERID_LINK_SOURCE source);
// How many times the interface table has been read.
uint64_t qe_peerid_table_reads_for_test();
