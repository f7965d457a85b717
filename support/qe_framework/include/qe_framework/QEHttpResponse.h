// QEHttpResponse: the HTTP status, all header fields and the text-encoding
// name the server declared (the Content-Type's charset), with the token and
// user data of the request it answers. A response made from nothing has
// status 0, no fields and no encoding.
#pragma once

#include <optional>
#include <string>

#include "platform/ns_object.h"
#include "platform/value.h"
#include "qe_framework/QEHttpRequest.h"

class QEHttpResponse : public NSObject {
  public:
    QEHttpResponse() = default;
    // From a status and the header fields of the final answer.
    QEHttpResponse(int statusCode, QEHttpHeaderFields headers);

    int statusCode = 0;
    QEHttpHeaderFields headers;
    // The charset parameter of "Content-Type" (without quotes); nullopt when none.
    std::optional<std::string> encoding;
    int token = 0;
    Value userData;
};
