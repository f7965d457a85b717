// The file-box platform's command protocol, shared by the list client
// (FZCaddraActionInterface) and the command client (FZFileActionInterface):
// building a command request and the first steps of reading any reply.
//
// A command is a POST of compact JSON to "http://<platform host>/j/1/<name>
// ?appid=<application id>" with "Content-Length" and "Cookie: userid=<id>";
// every reply is one JSON object whose "status" is 200 (done), 304 (success,
// nothing to read) or a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/ns_error.h"
#include "qe_framework/QEHttpRequest.h"

namespace FZCaddraProtocol {

// Descriptions of a reply that lacks a member.
inline constexpr const char* kMissingStatus = "未找到协议当中的字段  status ";
inline constexpr const char* kMissingActions = "未找到协议当中的字段  actions ";
inline constexpr const char* kMissingNodes = "未找到协议当中的字段  nodes ";
inline constexpr const char* kMissingSelfInfo = "未找到协议当中的字段  self_info ";
inline constexpr const char* kMissingChildNodes = "未找到协议当中的字段  child_nodes ";
inline constexpr const char* kMissingInnerField = "未找到协议当中的字段 ";
inline constexpr const char* kMissingNodeField = "未找到协议当中的字段";

// The JSON reader's error for a body that is not JSON.
inline constexpr const char* kReadingErrorDomain = "NSCocoaErrorDomain";
inline constexpr int32_t kReadingErrorCode = 3840;
// The largest reply body read (8 MiB).
inline constexpr size_t kMaxReplyBytes = 8u << 20;

// The address of a command: "http://<host>/j/1/<name>?appid=<id>".
std::string commandAddress(const std::string& name);
// The command request: POST of the object (with "client": {"type": 1}
// added) as compact JSON, "Content-Length", "Cookie: userid=<id>" and, with
// withHost, "Host" set to the platform host. nullptr when the object cannot
// be written as JSON (text that is not UTF-8).
std::shared_ptr<QEHttpRequest> commandRequest(const std::string& name, nlohmann::json object, bool withHost, int token,
                                              double timeout);

// The first steps of every reply. *status is set to the reply's status when
// it was read. The result is the error (reading error, missing status,
// failure status), or nullptr with *status 200 or 304.
std::shared_ptr<NSError> readReply(const std::vector<uint8_t>& data, nlohmann::json* root, int64_t* status);

std::shared_ptr<NSError> interfaceError(int32_t code, const std::string& description);

// A member of an object; null when the value is not an object or lacks it.
const nlohmann::json* member(const nlohmann::json* object, const char* key);
// An array member; null when missing or not an array.
const nlohmann::json* arrayMember(const nlohmann::json* object, const char* key);
// An integer member (a JSON integer, or a float with an integral value);
// nullopt when missing or of another kind.
std::optional<int64_t> integer(const nlohmann::json* v);
// An unsigned 64-bit member; nullopt when missing, negative or another kind.
std::optional<uint64_t> unsigned64(const nlohmann::json* v);
// A text member; nullopt when missing or not a text.
std::optional<std::string> text(const nlohmann::json* v);
// A value written as text: a text as it is, a number in decimal, anything
// else in its JSON form.
std::string valueText(const nlohmann::json* v);

}  // namespace FZCaddraProtocol
