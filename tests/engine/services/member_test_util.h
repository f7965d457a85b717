// Helpers of the member login tests: a little-endian byte builder for
// expected commands and hand-made replies, and OpenSSL as the independent
// oracle (MD5, RSA key pairs made for the test, raw RSA decryption and
// modular powers).
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace membertest {

using Bytes = std::vector<uint8_t>;

// Little-endian builder.
struct B {
    Bytes b;
    B& u8(uint32_t v) {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    B& u16(uint32_t v) {
        for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    B& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    B& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    B& raw(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    B& raw(const Bytes& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    // A u32 length and the bytes.
    B& text(const std::string& s) { return u32(static_cast<uint32_t>(s.size())).raw(s); }
};

// A command or reply: {100, sequence, fields length + 8, 0, u16 0, u16 code} and the fields.
inline Bytes packet(uint32_t sequence, uint16_t code, const B& fields) {
    B p;
    p.u32(100).u32(sequence).u32(static_cast<uint32_t>(fields.b.size() + 8)).u32(0).u16(0).u16(code).raw(fields.b);
    return p.b;
}

inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline std::string md5_hex(const std::string& text) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : d) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

inline std::string bn_hex(const BIGNUM* n) {
    char* t = BN_bn2hex(n);
    std::string s = t != nullptr ? t : "";
    OPENSSL_free(t);
    return s;
}

// An RSA key pair made by OpenSSL for one test.
class RsaKey {
  public:
    explicit RsaKey(unsigned bits = 512) {
        key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
        if (key_ == nullptr) return;
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_E, &e);
        EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_D, &d);
        modulus_ = bn_hex(n);
        exponent_ = bn_hex(e);
        private_exponent_ = bn_hex(d);
        bytes_ = static_cast<size_t>(BN_num_bytes(n));
        BN_free(n);
        BN_free(e);
        BN_clear_free(d);
    }
    ~RsaKey() { EVP_PKEY_free(key_); }
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;

    bool ok() const { return key_ != nullptr; }
    // Upper-case hex without leading zeros.
    std::string modulus() const { return strip(modulus_); }
    std::string exponent() const { return strip(exponent_); }
    std::string private_exponent() const { return strip(private_exponent_); }

    // Raw RSA decryption of a hex block; the plain value as upper-case hex
    // without leading zeros ("" on failure).
    std::string decrypt(const std::string& block_hex) const {
        BIGNUM* c = nullptr;
        if (BN_hex2bn(&c, block_hex.c_str()) == 0) return "";
        std::vector<unsigned char> in(bytes_);
        const bool fits = BN_bn2binpad(c, in.data(), static_cast<int>(bytes_)) == static_cast<int>(bytes_);
        BN_free(c);
        if (!fits) return "";
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
        std::vector<unsigned char> out(bytes_);
        size_t out_len = out.size();
        const bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
                        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                        EVP_PKEY_decrypt(ctx, out.data(), &out_len, in.data(), in.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) return "";
        BIGNUM* m = BN_bin2bn(out.data(), static_cast<int>(out_len), nullptr);
        std::string s = strip(bn_hex(m));
        BN_free(m);
        return s;
    }

  private:
    static std::string strip(const std::string& s) {
        size_t i = 0;
        while (i + 1 < s.size() && s[i] == '0') ++i;
        return s.substr(i);
    }
    EVP_PKEY* key_ = nullptr;
    std::string modulus_;
    std::string exponent_;
    std::string private_exponent_;
    size_t bytes_ = 0;
};

// base^exp mod m by OpenSSL, all upper-case hex.
inline std::string mod_exp_hex(const std::string& base, const std::string& exp, const std::string& mod) {
    BIGNUM* b = nullptr;
    BIGNUM* e = nullptr;
    BIGNUM* m = nullptr;
    BN_hex2bn(&b, base.c_str());
    BN_hex2bn(&e, exp.c_str());
    BN_hex2bn(&m, mod.c_str());
    BIGNUM* r = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(r, b, e, m, ctx);
    std::string s = bn_hex(r);
    BN_CTX_free(ctx);
    for (BIGNUM* x : {b, e, m, r}) BN_free(x);
    size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
}

}  // namespace membertest
