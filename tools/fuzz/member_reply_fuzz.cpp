// libFuzzer harness: the member login protocol's reply readers (login,
// user information, ping, logout, server list), the VIP key=value text and
// the portrait URL rewrite, each over the exact input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/services/member_proto_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    // An exact copy, so that a read past the input is caught.
    std::vector<char> in(data, data + size);
    const char* p = size > 0 ? in.data() : "";
    const auto n = static_cast<uint32_t>(size);
    uint8_t result = 0;
    uint8_t verdict = 0;
    MEMBER_REPLY reply{};
    member_proto_parse_login_reply(p, n, &result, &reply);
    member_proto_parse_user_info_reply(p, n, &result, &reply);
    member_proto_parse_ping_reply(p, n, &result, &verdict);
    member_proto_parse_logout_reply(p, n, &result);
    MEMBER_SERVER_ADDR slots[MEMBER_SERVER_SLOTS] = {};
    uint32_t count = 0;
    member_proto_parse_server_list(p, n, slots, &count);
    int32_t ret = 0;
    member_proto_parse_vip_info(p, n, &ret, &reply);
    char url[129];
    uint32_t url_len = 0;
    member_proto_rewrite_portrait_url(p, n, url, sizeof url, &url_len);
    return 0;
}
