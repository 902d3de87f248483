// Key store and public-key text: the file on disk, what is accepted and what is
// replaced, and the blob's arithmetic checked a second way for several keys.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "adb/internal.hpp"
#include "platform/platform.hpp"

using namespace zs;
using namespace zs::adb;
namespace fs = std::filesystem;

namespace {

class TempDir {
   public:
    TempDir() {
        std::random_device rd;
        path_ = fs::path(platform::tempDir()) / ("zs-adb-key-" + std::to_string(rd()) + std::to_string(rd()));
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

   private:
    fs::path path_;
};

std::string slurp(const fs::path& p) { return platform::readFile(p.string()).value_or(""); }

void spit(const fs::path& p, const std::string& s) {
    std::ofstream f(p, std::ios::binary);
    f << s;
}

std::string encoded(const Key& k, const char* structure, const char* type) {
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(k.pkey.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, type, structure, nullptr);
    unsigned char* out = nullptr;
    std::size_t len = 0;
    OSSL_ENCODER_to_data(ctx, &out, &len);
    OSSL_ENCODER_CTX_free(ctx);
    std::string s(reinterpret_cast<char*>(out), len);
    OPENSSL_free(out);
    return s;
}

// The modulus as a BIGNUM owned by the caller.
BIGNUM* modulus(const Key& k) {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(k.pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    return n;
}

bool sameKey(const Key& a, const Key& b) { return EVP_PKEY_eq(a.pkey.get(), b.pkey.get()) == 1; }

std::vector<std::uint8_t> unbase64(const std::string& s) {
    std::vector<std::uint8_t> out(s.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<int>(s.size()));
    if (n < 0) return {};
    std::size_t pad = 0;
    for (auto it = s.rbegin(); it != s.rend() && *it == '='; ++it) ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

TEST(AdbKeyStore, FirstRunCreatesOwnerOnlyPkcs1FileAndSecondRunReadsIt) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "config" / "Zandolin Setup";
    auto first = loadKeyFrom(dir.string());
    ASSERT_TRUE(first) << first.error().text;
    const fs::path file = dir / "adbkey";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const std::string pem = slurp(file);
    EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << pem.substr(0, 40);
    EXPECT_NE(pem.find("-----END RSA PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(EVP_PKEY_get_bits((*first)->pkey.get()), 2048);
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param((*first)->pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    // No leftover temporary file beside the key.
    int entries = 0;
    for (auto& x : fs::directory_iterator(dir)) entries += x.is_regular_file();
    EXPECT_EQ(entries, 1);

    auto second = loadKeyFrom(dir.string());
    ASSERT_TRUE(second);
    EXPECT_TRUE(sameKey(**first, **second));
    EXPECT_EQ(*androidPublicKeyFor(**first, "a"), *androidPublicKeyFor(**second, "a"));
    EXPECT_EQ(slurp(file), pem) << "a good key file is left alone";
}

TEST(AdbKeyStore, WhatIsAcceptedAndWhatIsReplaced) {
    auto key = generateKey(2048);
    ASSERT_TRUE(key);
    const std::string pkcs1Der = encoded(**key, "type-specific", "DER");
    const std::string pkcs1Pem = *keyToPem(**key);
    const std::string pkcs8Pem = encoded(**key, "PrivateKeyInfo", "PEM");
    // Same PKCS #1 body under another label, with text around it.
    std::string relabelled = pkcs1Pem;
    const std::string label = "RSA PRIVATE KEY";
    for (int i = 0; i < 2; ++i)
        relabelled.replace(relabelled.find(label), label.size(), "ANYTHING");  // BEGIN and END
    relabelled = "junk before\n" + relabelled + "junk after\n";

    struct Case {
        const char* what;
        std::string content;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"PKCS #1 PEM", pkcs1Pem, true},
        {"PKCS #1 under another label", relabelled, true},
        {"PKCS #8 PEM", pkcs8Pem, false},
        {"garbage", "this is not a key\n", false},
        {"empty file", "", false},
        {"raw DER without PEM", pkcs1Der, false},
        {"PEM with a broken body", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
         false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        TempDir tmp;
        fs::create_directories(tmp.path());
        const fs::path file = tmp.path() / "adbkey";
        spit(file, tc.content);
        // A replaced file must end owner-only even if the old one was readable by all.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
        auto got = loadKeyFrom(tmp.path().string());
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(sameKey(**got, **key), tc.kept);
        if (tc.kept) {
            EXPECT_EQ(slurp(file), tc.content);
        } else {
            auto reread = keyFromPem(slurp(file));
            ASSERT_TRUE(reread) << "the replacement file holds the new key";
            EXPECT_TRUE(sameKey(**reread, **got));
            EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
    }
}

TEST(AdbKeyStore, UnwritableDirectoryStillGivesAKey) {
    TempDir tmp;
    fs::create_directories(tmp.path());
    const fs::path blocker = tmp.path() / "file";
    spit(blocker, "x");
    auto got = loadKeyFrom((blocker / "Zandolin Setup").string());  // a directory below a file
    ASSERT_TRUE(got);
    EXPECT_EQ(EVP_PKEY_get_bits((*got)->pkey.get()), 2048);
}

TEST(AdbPublicKey, BlobLayoutForSeveralKeys) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    for (int bits : {2048, 2048, 2048, 2048, 1024}) {
        SCOPED_TRACE(bits);
        auto key = generateKey(bits);
        ASSERT_TRUE(key);
        auto text = androidPublicKeyFor(**key, "tech-laptop");
        ASSERT_TRUE(text) << text.error().text;
        const auto space = text->find(' ');
        ASSERT_EQ(space, 700u);
        EXPECT_EQ(text->substr(space), " Zandolin-Setup@tech-laptop");
        EXPECT_EQ((*text)[699], '=');
        EXPECT_NE((*text)[698], '=');
        auto blob = unbase64(text->substr(0, space));
        ASSERT_EQ(blob.size(), 524u);
        EXPECT_EQ(le32(&blob[0]), 64u);
        EXPECT_EQ(le32(&blob[520]), 65537u);
        EXPECT_EQ(std::vector<std::uint8_t>(blob.begin() + 520, blob.end()),
                  (std::vector<std::uint8_t>{1, 0, 1, 0}));

        BIGNUM* n = modulus(**key);
        // N * n0inv == -1 (mod 2^32), done in 64-bit integers from N's low word.
        std::vector<std::uint8_t> nle(256);
        BN_bn2lebinpad(n, nle.data(), 256);
        const std::uint32_t n0 = le32(nle.data());
        EXPECT_EQ(static_cast<std::uint32_t>(n0 * le32(&blob[4])), 0xFFFFFFFFu);
        // The modulus field is N little-endian, zero-padded.
        EXPECT_TRUE(std::equal(nle.begin(), nle.end(), blob.begin() + 8));
        if (bits == 2048) {
            EXPECT_NE(blob[263], 0);
        } else {
            EXPECT_EQ(blob[263], 0);
        }
        // rr == 2^4096 mod N, computed here by modular exponentiation instead.
        BIGNUM* two = BN_new();
        BIGNUM* exp = BN_new();
        BIGNUM* rr = BN_new();
        BN_set_word(two, 2);
        BN_set_word(exp, 4096);
        BN_mod_exp(rr, two, exp, n, ctx.get());
        std::vector<std::uint8_t> rrle(256);
        BN_bn2lebinpad(rr, rrle.data(), 256);
        EXPECT_TRUE(std::equal(rrle.begin(), rrle.end(), blob.begin() + 264));
        BN_free(two);
        BN_free(exp);
        BN_free(rr);
        BN_free(n);
    }
}

TEST(AdbPublicKey, HostNameAndSizeLimits) {
    auto key = generateKey(2048);
    ASSERT_TRUE(key);
    auto text = androidPublicKeyFor(**key, "");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->substr(700), " Zandolin-Setup@computer");
    auto real = androidPublicKey(**key);
    ASSERT_TRUE(real);
    const std::string host = platform::hostName();
    EXPECT_EQ(real->substr(700), " Zandolin-Setup@" + (host.empty() ? std::string("computer") : host));

    auto big = generateKey(4096);
    ASSERT_TRUE(big);
    auto refused = androidPublicKey(**big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "adb: key must be 2048 bits");
}

TEST(AdbPublicKey, SignatureIsPkcs1OverTheRawToken) {
    auto key = generateKey(2048);
    ASSERT_TRUE(key);
    std::vector<std::uint8_t> tok(20);
    for (std::size_t i = 0; i < tok.size(); ++i) tok[i] = static_cast<std::uint8_t>(0xA0 + i);
    auto sig = signToken(**key, tok);
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), 256u);
    // Undo the private-key operation and look at the padded block itself.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new((*key)->pkey.get(), nullptr);
    EVP_PKEY_verify_recover_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    std::vector<std::uint8_t> block(256);
    std::size_t len = block.size();
    ASSERT_EQ(EVP_PKEY_verify_recover(ctx, block.data(), &len, sig->data(), sig->size()), 1);
    EVP_PKEY_CTX_free(ctx);
    ASSERT_EQ(len, 256u);
    const std::vector<std::uint8_t> digestInfo = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                                  0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    std::vector<std::uint8_t> want = {0x00, 0x01};
    want.insert(want.end(), 256 - 3 - digestInfo.size() - 20, 0xFF);
    want.push_back(0x00);
    want.insert(want.end(), digestInfo.begin(), digestInfo.end());
    want.insert(want.end(), tok.begin(), tok.end());
    EXPECT_EQ(block, want);

    for (std::size_t bad : {0u, 19u, 21u, 32u}) {
        std::vector<std::uint8_t> t(bad, 7);
        EXPECT_FALSE(signToken(**key, t)) << bad;
    }
}
