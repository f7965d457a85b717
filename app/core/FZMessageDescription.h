// FZMessageDescription: the application's table of message codes (92 codes,
// grouped by hundreds after the feature that shows them) and the one message
// box that shows them; beside it, the four small tables that turn the
// service's own result codes into texts. Texts are shown as they stand.
#pragma once

#include <cstdint>
#include <string>

class FZMessageDescription {
  public:
    // The text of a code; "未知错误" for a code outside the table.
    static std::string descriptionByCode(int32_t code);
    // Closes the framework's current message box, then shows the code's text
    // as the title of a new one with no message, the button "确定" and no
    // delegate. Main thread.
    static void showDescriptionByCode(int32_t code);
    // The same with the title "<text>, 错误码为: <detail>".
    static void showDescriptionByCode(int32_t code, int32_t detailCode);
    // Codes in the table (tests).
    static int codeCount();
};

// The member-login text of a code; a code outside its table gives
// "遇到一个未知错误。\n错误码为:<code>". Any thread.
std::string fz_login_error_text(int32_t code);
// The registration result's text; "操作失败" for others. Any thread.
std::string fz_register_result_text(int32_t code);
// The file-box platform's HTTP status text; "操作失败" for others.
std::string fz_caddra_http_status_text(int32_t status);
// The file-box platform's command status text; "操作失败" for others.
std::string fz_caddra_command_status_text(int32_t status);
