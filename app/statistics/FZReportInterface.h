// FZReportInterface: the sender of statistics records. It forms a record's
// text ("u=<name>&u1=<v1>&u2=<v2>..." up to the first missing key) on the
// caller's thread and hands it to one serial background queue that passes
// each text, in order, to the engine's statistics entry ozr_report_post. The
// main thread never waits for the engine. One shared instance.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ns_object.h"
#include "platform/value.h"
#include "statistics/FZSerialQueue.h"

// The key of a record's begin time (a number, seconds); never sent.
inline constexpr const char* FZReportActionBeginTimeKey = "actionBeginTime";

class FZReportInterface : public NSObject {
  public:
    // The shared instance (the framework's global class object).
    static std::shared_ptr<FZReportInterface> defaultReportInterface();

    FZReportInterface() = default;

    // 0 when the record's text was formed and queued for the engine; -1 when
    // the record is refused (fewer than 2 entries, or no "u").
    int requestReport(const ValueDictionary& record);
    // The record's text, or nullopt when the record has no "u". Values are
    // escaped as reportEscapedValue does; a number is its decimal text.
    static std::optional<std::string> reportStringByDictionary(const ValueDictionary& record);
    // Passes the text's UTF-8 bytes (no terminator) to ozr_report_post and
    // ignores its status. Runs on the background queue.
    void reportPost(const std::string& text);

    // Waits until every text queued so far has been handed to the engine, or
    // the seconds pass; whether the queue ran dry (tests, shutdown).
    bool waitUntilSent(double seconds);

  private:
    FZSerialQueue queue_;
};

// A value made safe for the record's text: "&", "=", "#", "+", space, control
// characters, "%" not followed by two hexadecimal digits and every byte above
// 127 become "%XX" (upper case); a "%" already followed by two hexadecimal
// digits stays, so values escaped by their builder come out unchanged.
std::string reportEscapedValue(std::string_view value);
