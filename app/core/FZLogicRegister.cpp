/*
 * Checks and sends registration requests, and turns their outcomes into notifications. The
 * caller's five values are expanded to the seven the registration client takes, with a digest in
 * place of the password. User name and password go into the shared member data before the request
 * is sent, so both failure paths, an immediate refusal and an error in the reply, have to take
 * them out again. Immediate errors and later replies use the same notification names, so a
 * listener needs one handler for both.
 */
#include "core/FZLogicRegister.h"

#include <string>

#include "account/FZAccountSupport.h"
#include "core/FZErrorDomains.h"
#include "core/FZRegistInterface.h"
#include "core/FZUserData.h"
#include "core/NSError_FZ.h"
#include "core/NSNotificationCenter_FZ.h"
#include "core/QECommonKits_FZ.h"
#include "qe_framework/NSObject_QE.h"

namespace {

// The text's first n characters (whole UTF-8 sequences).
std::string firstCharacters(const std::string& text, size_t n) {
    size_t i = 0, count = 0;
    // A character is one lead byte plus the continuation bytes (binary 10xxxxxx) after it. With
    // "é1" and n = 1, i moves to 1, the second byte of "é" matches the mask, i becomes 2, and the
    // two bytes of "é" are returned. A shorter text comes back whole.
    while (i < text.size() && count < n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return text.substr(0, i);
}

// Characters, not bytes: fifteen Chinese characters of three bytes are 45 bytes.
constexpr size_t kNicknameCharacters = 15;
constexpr int kPsw2 = 5;

}  // namespace

void FZLogicRegister::reqGetValidateCode(const Value&) {
    const int status = FZRegistInterface::defaultRegistInterface()->requestGetAuthcode(kFZRegisterBusinessCode);
    // Zero means the outcome comes later through responseGetValidateCode; another status is posted
    // at once.
    if (status != 0)
        NSNotificationCenter_FZ::postNotificationName(
            kFZNotificationRspGetValidateCode,
            Value(NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, status, "异常失败")), this);
}

void FZLogicRegister::reqRegister(const Value& args) {
    const ValueArray* a = args.array();
    // Indexes 0 to 4 are read below, so four items are still too few.
    if (a == nullptr || a->size() <= 4) {
        NSNotificationCenter_FZ::postNotificationName(
            kFZNotificationRspRegister,
            Value(NSError_FZ::errorWithDomain(FZLogicErrorDomain, FZLogicErrorBadArgument, "参数太少")), this);
        return;
    }
    const std::string userName = (*a)[1].stringValue();
    const std::string password = (*a)[2].stringValue();
    std::string nickname = (*a)[3].stringValue();
    if (nickname.empty()) nickname = firstCharacters(userName, kNicknameCharacters);

    auto user = qe_globalClassObject<FZUserData>();
    // Stored as plain text and before sending; whatever the member data held until now is
    // overwritten.
    user->strUsername = userName;
    user->strPassword = password;
    // Reported before the request goes out, so a refused registration counts too.
    fz_account_report(3);  // FZReportEventRegister

    // The service checks the digest of the digest; the password itself never
    // leaves this process.
    const std::string digest = QECommonKits_FZ::md5Encode(QECommonKits_FZ::md5Encode(password));
    // The positions carry the meaning, so the order must stay. The account type and the
    // verification code are passed on as the caller's own values, without conversion to text.
    ValueArray request{(*a)[0],
                       Value(userName),
                       Value(digest),
                       Value(kPsw2),
                       Value(nickname),
                       (*a)[4],
                       Value(kFZRegisterBusinessCode)};
    // A non-zero answer is a refusal on the spot: the credentials stored above are withdrawn
    // before listeners hear of it.
    if (FZRegistInterface::defaultRegistInterface()->requestRegist(Value(std::move(request))) != 0) {
        user->strUsername.clear();
        user->strPassword.clear();
        NSNotificationCenter_FZ::postNotificationName(
            kFZNotificationRspRegister,
            Value(NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, -1, "注册参数有误~~")), this);
    }
}

void FZLogicRegister::responseGetValidateCode(const std::shared_ptr<NSError>& error, const Value&) {
    // A null error becomes an empty Value, which listeners read as success.
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspGetValidateCode, error ? Value(error) : Value(),
                                                  this);
}

void FZLogicRegister::responseRegister(const std::shared_ptr<NSError>& error, const Value&) {
    // Cleared before the post, so a listener that looks at the member data during a failure finds
    // no credentials.
    if (error) {
        auto user = qe_globalClassObject<FZUserData>();
        user->strUsername.clear();
        user->strPassword.clear();
    }
    NSNotificationCenter_FZ::postNotificationName(kFZNotificationRspRegister, error ? Value(error) : Value(), this);
}
