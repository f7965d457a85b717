// FZWebStringsFilterInterface: keeps the list of site tags that the file-name
// filter removes from shown names (FZAppData::marWebStringToFilter). It
// installs a built-in list when there is none, fetches
// "web_strings_to_filter.xml" from the configuration server, falls back on
// the copy among the application's resources, and reports the outcome to the
// application logic (responseGetFilterStrings), which schedules the next
// fetch.
//
// The file's "string" elements, at any depth, each give one tag (their text
// exactly). A list is parsed into a new list and takes the place of the one
// in force only when the whole document parsed; a failed fetch or parse
// leaves the list in force as it was. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "qe_framework/QEHttpConnDelegate.h"

class FZLogicApp;

class FZWebStringsFilterInterface : public NSObject, public QEHttpConnDelegate {
  public:
    static constexpr const char* kFileName = "web_strings_to_filter.xml";
    // The largest filter file accepted, in bytes.
    static constexpr size_t kMaxBytes = 1u << 20;

    // The shared instance.
    static std::shared_ptr<FZWebStringsFilterInterface> defaultWebStringsFilterInterface();

    // The twelve built-in tags.
    static const std::vector<std::string>& builtInStrings();

    // The configuration server ("http://host:port", no trailing "/"); by
    // default $NIMBERA_CONFIG_SERVER, else none: without a server every
    // fetch fails at once and the resources' copy is used.
    static void setConfigServerAddress(const std::string& address);
    static std::string configServerAddress();

    // Installs the built-in list when there is none, then starts the fetch;
    // returns at once.
    void requestFilterStrings();
    // Parses the data; on success its tags replace the list and success is
    // reported, on a parse error (or data over the cap) the list stays and
    // the error ("FZInterfaceErrorDomain", -1) is reported.
    void parseFilterWebNameXml(const std::vector<uint8_t>& data);
    // Parses the resources' copy as above and answers 0; -1 when there is no
    // copy (nothing reported, the list unchanged).
    int32_t userDefaultXmlParse();

    // The module told of each outcome (by default the logic centre's).
    void setAppLogic(std::shared_ptr<FZLogicApp> v) { appLogic_ = std::move(v); }

    // HTTP outcome (main thread).
    bool httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                const std::vector<uint8_t>& data) override;
    bool httpRequestDidFail(const std::shared_ptr<QEHttpRequest>& request,
                            const std::shared_ptr<NSError>& error) override;

    // Parser state: the text gathered since the last element started.
    std::optional<std::string> mstrCurrentString;

  private:
    void reportOutcome(const std::shared_ptr<NSError>& error);
    std::shared_ptr<FZLogicApp> appLogic() const;
    std::shared_ptr<FZLogicApp> appLogic_;
};
