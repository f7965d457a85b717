// FZWirelessShareHttpRequest: the Wi-Fi share client's HTTP request (libcurl).
// One GET with an optional Basic authentication, extra header fields, a
// time-out, a numeric tag and a user-information dictionary. Started
// asynchronously it runs on a thread of its own and calls back on the main
// thread, once: finished (any HTTP status; the body or the file is there) or
// failed (a transport error). A cancelled request calls back never.
//
// The body is bounded: it is kept in memory up to maxBodyBytes, or written to
// downloadDestinationPath through a temporary file beside it that is put in
// place when the transfer ends (a body over the bound fails the request and
// leaves nothing). performSynchronously runs the same exchange on the calling
// thread. The password is kept in memory only and never logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"

// Error codes of the request's failures (the share client's domain keeps them).
enum FZWirelessShareHttpErrorCode : int32_t {
    FZWirelessShareHttpErrorConnection = 1,  // no connection, reset, bad address
    FZWirelessShareHttpErrorTimedOut = 2,    // the time-out passed
    FZWirelessShareHttpErrorTooLarge = 5,    // the body passed its bound
    FZWirelessShareHttpErrorFile = 6,        // the body's file could not be written
};
inline constexpr const char* FZWirelessShareHttpErrorDomain = "FZWirelessShareHttpErrorDomain";

class FZWirelessShareHttpRequest : public NSObject {
  public:
    using Callback = std::function<void(const std::shared_ptr<FZWirelessShareHttpRequest>& request)>;

    static std::shared_ptr<FZWirelessShareHttpRequest> requestWithURL(std::string url);

    explicit FZWirelessShareHttpRequest(std::string url);
    ~FZWirelessShareHttpRequest() override;

    // Set before the start.
    const std::string& url() const { return url_; }
    void setUsernameAndPassword(std::string user, std::string password);
    bool hasAuthentication() const { return authenticate_; }
    void addRequestHeader(const std::string& field, const std::string& value);
    double timeOutSeconds = 60.0;
    int tag = 0;
    ValueDictionary userInfo;
    std::string downloadDestinationPath;
    uint64_t maxBodyBytes = 1u << 20;
    // A body over the bound ends the transfer without an error (the part up
    // to the bound is kept): for probes that need only the status.
    bool truncateBody = false;
    // The time-out counts from the last byte that came (a long download
    // goes on while bytes come), not from the start.
    bool idleTimeOut = false;
    // Main thread: called once after an asynchronous start.
    Callback didFinish;
    Callback didFail;

    // Starts the exchange on a thread of its own; the request is kept until
    // its callback has run.
    void startAsynchronous();
    // Runs the exchange on this thread. While abort() answers true the
    // transfer stops (as a cancellation: error set, code 4).
    void performSynchronously(const std::function<bool()>& abort = {});
    // No callback follows; the transfer stops soon. Any thread.
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

    // After the exchange.
    int responseStatusCode() const { return status_; }
    const std::vector<uint8_t>& responseData() const { return body_; }
    // The reply's header fields, names in lower case (the last one of a name wins).
    const std::map<std::string, std::string>& responseHeaders() const { return headers_; }
    const std::shared_ptr<NSError>& error() const { return error_; }

    // Asynchronous requests whose thread still runs (tests wait for 0).
    static int runningCount();

  private:
    void perform(const std::function<bool()>& abort);

    std::string url_;
    bool authenticate_ = false;
    std::string user_;
    std::string password_;
    std::vector<std::string> extraHeaders_;
    std::atomic<bool> cancelled_{false};
    int status_ = 0;
    std::vector<uint8_t> body_;
    std::map<std::string, std::string> headers_;
    std::shared_ptr<NSError> error_;
};
