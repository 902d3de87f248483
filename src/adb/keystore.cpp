// The computer's RSA key: loaded from or stored in the key directory, and its
// public half in the text form that Android's adbd expects.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "adb/internal.hpp"
#include "platform/platform.hpp"

namespace zs::adb {

namespace {

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct DecoderFree {
    void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
struct EncoderFree {
    void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};

// Paths are UTF-8 text. std::filesystem reads a plain narrow string in the Windows ANSI
// code page, which mangles a user folder with letters beyond ASCII; join as UTF-8.
std::string joinPath(const std::string& dir, const char* name) {
    auto u8 = (std::filesystem::path(std::u8string(dir.begin(), dir.end())) / name).u8string();
    return std::string(u8.begin(), u8.end());
}

struct OsslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// The library's own reason for the last failure, for an error text.
std::string sslError(const char* what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string text = std::string("adb: ") + what;
    if (code != 0) {
        char buf[256] = {};
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    return text;
}

// PKCS #1 RSAPrivateKey is a SEQUENCE of nine or more INTEGERs. OpenSSL's decoders
// would also unwrap PKCS #8 and other containers, which the key file must not hold.
bool isPkcs1Structure(const unsigned char* der, long len) {
    const unsigned char* p = der;
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, len);
    if (!seq) {
        ERR_clear_error();
        return false;
    }
    const int n = sk_ASN1_TYPE_num(seq);
    bool ok = n >= 9;
    for (int i = 0; ok && i < n; ++i) ok = ASN1_TYPE_get(sk_ASN1_TYPE_value(seq, i)) == V_ASN1_INTEGER;
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return ok;
}

constexpr std::size_t kBlobSize = 524;
constexpr int kModulusBytes = 256;

}  // namespace

Result<KeyPtr> keyFromPem(std::string_view text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return fail(sslError("memory"));
    char* nameRaw = nullptr;
    char* headerRaw = nullptr;
    unsigned char* dataRaw = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &nameRaw, &headerRaw, &dataRaw, &len) != 1) {
        ERR_clear_error();
        return fail("adb: no PEM block in key file");
    }
    std::unique_ptr<char, OsslFree> name(nameRaw), header(headerRaw);
    std::unique_ptr<unsigned char, OsslFree> data(dataRaw);

    if (!isPkcs1Structure(data.get(), len)) return fail("adb: key file holds no PKCS #1 RSA private key");
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> dctx(OSSL_DECODER_CTX_new_for_pkey(
        &raw, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
    if (!dctx) return fail(sslError("decoder"));
    const unsigned char* p = data.get();
    std::size_t left = static_cast<std::size_t>(len);
    if (OSSL_DECODER_from_data(dctx.get(), &p, &left) != 1 || !raw) {
        ERR_clear_error();
        return fail("adb: key file holds no PKCS #1 RSA private key");
    }
    auto key = std::make_shared<Key>();
    key->pkey.reset(raw);
    return KeyPtr(std::move(key));
}

Result<KeyPtr> generateKey(int bits) {
    EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned int>(bits));  // public exponent 65537
    if (!raw) return fail(sslError("key generation"));
    auto key = std::make_shared<Key>();
    key->pkey.reset(raw);
    return KeyPtr(std::move(key));
}

Result<std::string> keyToPem(const Key& key) {
    std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ectx(OSSL_ENCODER_CTX_new_for_pkey(
        key.pkey.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", "type-specific", nullptr));
    if (!ectx) return fail(sslError("encoder"));
    unsigned char* derRaw = nullptr;
    std::size_t derLen = 0;
    if (OSSL_ENCODER_to_data(ectx.get(), &derRaw, &derLen) != 1) return fail(sslError("encode key"));
    std::unique_ptr<unsigned char, OsslFree> der(derRaw);
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out) return fail(sslError("memory"));
    if (PEM_write_bio(out.get(), "RSA PRIVATE KEY", "", der.get(), static_cast<long>(derLen)) <= 0)
        return fail(sslError("write PEM"));
    char* mem = nullptr;
    long n = BIO_get_mem_data(out.get(), &mem);
    OPENSSL_cleanse(der.get(), derLen);
    return std::string(mem, static_cast<std::size_t>(n));
}

Result<KeyPtr> loadKeyFrom(const std::string& dir) {
    platform::makeDirs(dir);
    const std::string file = joinPath(dir, "adbkey");
    if (auto text = platform::readFile(file)) {
        if (auto key = keyFromPem(*text)) return key;
    }
    auto key = generateKey(2048);
    if (!key) return key;
    // A failed write only means the key lives for this process; the next one makes another.
    // The file goes in whole (temporary file, then rename) and owner-only, whatever was there.
    if (auto pem = keyToPem(**key)) {
        platform::writeFileAtomicPrivate(file, *pem);
        OPENSSL_cleanse(pem->data(), pem->size());
    }
    return key;
}

std::string KeyStore::defaultDir() {
    std::string base = platform::configDir();
    if (base.empty()) base = platform::tempDir();
    return joinPath(base, "Zandolin Setup");
}

Result<KeyPtr> KeyStore::LoadKey() {
    std::call_once(once_, [this] { result_ = loadKeyFrom(dir_); });
    return result_;
}

Result<std::vector<std::uint8_t>> publicKeyBlob(const Key& key) {
    BIGNUM* nRaw = nullptr;
    BIGNUM* eRaw = nullptr;
    if (EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_N, &nRaw) != 1)
        return fail(sslError("key modulus"));
    BnPtr n(nRaw);
    if (EVP_PKEY_get_bn_param(key.pkey.get(), OSSL_PKEY_PARAM_RSA_E, &eRaw) != 1)
        return fail(sslError("key exponent"));
    BnPtr e(eRaw);
    if (BN_num_bits(n.get()) > 2048) return fail("adb: key must be 2048 bits");

    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    BnPtr r32(BN_new()), rem(BN_new()), inv(BN_new()), n0inv(BN_new()), rr(BN_new());
    if (!ctx || !r32 || !rem || !inv || !n0inv || !rr) return fail(sslError("memory"));
    if (!BN_set_bit(r32.get(), 32) || !BN_nnmod(rem.get(), n.get(), r32.get(), ctx.get()) ||
        !BN_mod_inverse(inv.get(), rem.get(), r32.get(), ctx.get()) ||
        !BN_sub(n0inv.get(), r32.get(), inv.get()) || !BN_mask_bits(n0inv.get(), 32) ||
        !BN_set_bit(rr.get(), 4096) || !BN_nnmod(rr.get(), rr.get(), n.get(), ctx.get()))
        return fail(sslError("key arithmetic"));

    std::vector<std::uint8_t> blob(kBlobSize, 0);
    auto put32 = [&](std::size_t off, const BIGNUM* v) {
        // Low 32 bits, least significant byte first.
        std::vector<std::uint8_t> le(static_cast<std::size_t>(std::max(BN_num_bytes(v), 4)), 0);
        BN_bn2lebinpad(v, le.data(), static_cast<int>(le.size()));
        std::copy_n(le.begin(), 4, blob.begin() + static_cast<std::ptrdiff_t>(off));
    };
    blob[0] = kModulusBytes / 4;
    put32(4, n0inv.get());
    if (BN_bn2lebinpad(n.get(), blob.data() + 8, kModulusBytes) != kModulusBytes ||
        BN_bn2lebinpad(rr.get(), blob.data() + 8 + kModulusBytes, kModulusBytes) != kModulusBytes)
        return fail(sslError("key encoding"));
    put32(8 + 2 * kModulusBytes, e.get());
    return blob;
}

Result<std::string> androidPublicKeyFor(const Key& key, const std::string& host) {
    auto blob = publicKeyBlob(key);
    if (!blob) return std::unexpected(blob.error());
    std::string text(4 * ((blob->size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), blob->data(),
                            static_cast<int>(blob->size()));
    text.resize(static_cast<std::size_t>(n));
    text += " Zandolin-Setup@";
    text += host.empty() ? std::string("computer") : host;
    return text;
}

Result<std::string> androidPublicKey(const Key& key) {
    return androidPublicKeyFor(key, platform::hostName());
}

Result<std::vector<std::uint8_t>> signToken(const Key& key, std::span<const std::uint8_t> token) {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
    if (!ctx) return fail(sslError("sign"));
    // The token is already a digest: PKCS #1 v1.5 with the SHA-1 DigestInfo, not hashed again.
    if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1)
        return fail(sslError("sign"));
    if (token.size() != 20)
        return fail("adb: sign: token is " + std::to_string(token.size()) + " bytes, not 20");
    std::size_t len = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, token.data(), token.size()) != 1)
        return fail(sslError("sign"));
    std::vector<std::uint8_t> sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, token.data(), token.size()) != 1)
        return fail(sslError("sign"));
    sig.resize(len);
    return sig;
}

}  // namespace zs::adb
