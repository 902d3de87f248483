// The CNXN/AUTH state machine against a scripted peer, with the signature
// checked by the peer as a TV would, and every failure point closing the socket.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "scripted_peer.hpp"

using namespace zs;
using namespace zs::adb;
using namespace std::chrono_literals;

namespace {

using test::ScriptedPeer;

Message msg(std::uint32_t cmd, std::uint32_t a0, std::uint32_t a1, std::vector<std::uint8_t> data = {}) {
    return Message{cmd, a0, a1, std::move(data)};
}

std::vector<std::uint8_t> token(std::uint8_t seed) {
    std::vector<std::uint8_t> t(20);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed + i * 13);
    return t;
}

std::vector<std::uint8_t> banner(std::string_view s) { return {s.begin(), s.end()}; }

// Our sends in order ("send", or "send AUTH <type>") with the lines the test added
// ("prompt") where they fell; the waits are left out.
std::vector<std::string> events(const ScriptedPeer& p) {
    std::vector<std::string> out;
    std::size_t sends = 0;
    for (const auto& line : p.log) {
        if (line.starts_with("recv ")) continue;
        if (!line.starts_with("send ")) {
            out.push_back(line);
            continue;
        }
        const auto& s = p.sent.at(sends++);
        out.push_back(s.cmd == kAUTH ? "send AUTH " + std::to_string(s.arg0) : "send");
    }
    return out;
}

// The handshake over a fresh transport to p; the session it made, if asked for, goes to made.
Status handshake(ScriptedPeer& p, const Key& key, const std::function<void()>& prompt,
                 std::chrono::milliseconds keyTimeout, std::chrono::milliseconds messageTimeout,
                 ConnPtr* made = nullptr) {
    auto conn = adb::handshake(p.transport(), key, prompt, keyTimeout, messageTimeout);
    if (!conn) return conn.error();
    if (made) *made = std::move(*conn);
    return std::nullopt;
}

class Handshake : public ::testing::Test {
   protected:
    static void SetUpTestSuite() { key_ = *generateKey(2048); }
    static void TearDownTestSuite() { key_.reset(); }
    static KeyPtr key_;

    bool verifies(const std::vector<std::uint8_t>& tok, const std::vector<std::uint8_t>& sig) {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new(key_->pkey.get(), nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY_verify_init(ctx.get());
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1());
        return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), tok.data(), tok.size()) == 1;
    }
};
KeyPtr Handshake::key_;

}  // namespace

TEST_F(Handshake, CnxnMessageBytes) {
    // The exact hello every TV sees: version 0x01000001, 1 MiB, "host::" and its NUL, and
    // the payload's checksum (the TV's version is not known yet).
    static constexpr std::uint8_t hello[] = {'h', 'o', 's', 't', ':', ':', 0};
    auto h = encodeHeader(kCNXN, 0x01000001, 0x100000, hello);
    const std::array<std::uint8_t, 24> want = {0x43, 0x4E, 0x58, 0x4E, 0x01, 0x00, 0x00, 0x01,
                                               0x00, 0x00, 0x10, 0x00, 0x07, 0x00, 0x00, 0x00,
                                               0x32, 0x02, 0x00, 0x00, 0xBC, 0xB1, 0xA7, 0xB1};
    EXPECT_EQ(h, want);

    ScriptedPeer p;
    p.incoming = {msg(kCNXN, 0x01000001, 4096, banner("device::"))};
    ASSERT_FALSE(handshake(p, *key_, {}, 90s, 10s));
    ASSERT_EQ(p.sent.size(), 1u);
    EXPECT_EQ(p.sent[0].cmd, kCNXN);
    EXPECT_EQ(p.sent[0].arg0, 0x01000001u);
    EXPECT_EQ(p.sent[0].arg1, 0x100000u);
    EXPECT_EQ(p.sent[0].check, 0x232u);
    EXPECT_EQ(p.sent[0].data, std::vector<std::uint8_t>(std::begin(hello), std::end(hello)));
}

TEST_F(Handshake, ChecksumsFollowTheTVsVersion) {
    // Everything before the TV's CNXN carries its checksum and fits in 4096 bytes; after it,
    // checksums only for a TV below 0x01000001 (Android 8 and before verify them).
    const std::vector<std::pair<std::uint32_t, bool>> cases = {
        {0x01000000, true}, {0x01000001, false}, {0x01000002, false}, {0, true}};
    for (auto [version, summed] : cases) {
        SCOPED_TRACE("version " + std::to_string(version));
        ScriptedPeer p;
        p.incoming = {msg(kAUTH, 1, 0, token(1)), msg(kAUTH, 1, 0, token(2)),
                      msg(kCNXN, version, 4096, banner("device::"))};
        ConnPtr conn;
        ASSERT_FALSE(handshake(p, *key_, {}, 90s, 10s, &conn));
        ASSERT_EQ(p.sent.size(), 3u);  // CNXN, signature, key
        for (const auto& s : p.sent) {
            EXPECT_LE(s.data.size(), 4096u);
            EXPECT_EQ(s.check, checksum(s.data));
            EXPECT_NE(s.check, 0u);
        }
        p.onSend = [&](const ScriptedPeer::Sent& s) {
            if (s.cmd == kOPEN) p.incoming.push_back(msg(kCLSE, 0, s.arg0));
        };
        conn->Shell("getprop ro.product.model");
        ASSERT_EQ(p.sent.size(), 4u);
        EXPECT_EQ(p.sent[3].check, summed ? checksum(p.sent[3].data) : 0u);
    }
}

TEST_F(Handshake, Paths) {
    auto t1 = token(1), t2 = token(2), t3 = token(3);
    struct Case {
        const char* what;
        std::vector<Message> script;
        bool ok;
        ErrorKind kind;
        int prompts;
        std::vector<std::string> events;  // our sends
        std::vector<std::chrono::milliseconds> waits;
    };
    const auto cnxn = msg(kCNXN, 0x01000000, 262144, banner("device::ro.product.name=tv;features=cmd\0\0\0"));
    const std::vector<Case> cases = {
        {"auth off", {cnxn}, true, ErrorKind::Other, 0, {"send"}, {10s}},
        {"known key",
         {msg(kAUTH, 1, 0, t1), cnxn},
         true,
         ErrorKind::Other,
         0,
         {"send", "send AUTH 2"},
         {10s, 10s}},
        {"prompt accepted",
         {msg(kAUTH, 1, 0, t1), msg(kAUTH, 1, 0, t2), cnxn},
         true,
         ErrorKind::Other,
         1,
         {"send", "send AUTH 2", "prompt", "send AUTH 3"},
         {10s, 10s, 90s}},
        {"later tokens ignored, other messages dropped",
         {msg(kAUTH, 1, 0, t1), msg(kOKAY, 1, 1), msg(kAUTH, 2, 0, t2), msg(kAUTH, 1, 0, t2),
          msg(kAUTH, 1, 0, t3), msg(kWRTE, 1, 1, banner("x")), msg(kAUTH, 1, 0, t1), cnxn},
         true,
         ErrorKind::Other,
         1,
         {"send", "send AUTH 2", "prompt", "send AUTH 3"},
         {10s, 10s, 10s, 10s, 90s, 90s, 90s, 90s}},
        {"declined or never answered",
         {msg(kAUTH, 1, 0, t1), msg(kAUTH, 1, 0, t2)},
         false,
         ErrorKind::Unauthorized,
         1,
         {"send", "send AUTH 2", "prompt", "send AUTH 3"},
         {10s, 10s, 90s}},
        {"CNXN never answered", {}, false, ErrorKind::Timeout, 0, {"send"}, {10s}},
        {"signature sent, then silence",
         {msg(kAUTH, 1, 0, t1)},
         false,
         ErrorKind::Timeout,
         0,
         {"send", "send AUTH 2"},
         {10s, 10s}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        ScriptedPeer p;
        for (auto& m : tc.script) p.incoming.push_back(m);
        int prompts = 0;
        ConnPtr conn;
        auto st = handshake(
            p, *key_,
            [&] {
                ++prompts;
                p.log.push_back("prompt");
            },
            90s, 10s, &conn);
        EXPECT_EQ(!st, tc.ok);
        if (st) {
            EXPECT_EQ(st->kind, tc.kind) << st->text;
            if (tc.kind == ErrorKind::Unauthorized) {
                EXPECT_EQ(st->text, "UNAUTHORIZED");
            }
            EXPECT_EQ(p.closes, 1);
        } else {
            EXPECT_EQ(p.closes, 0);
            ASSERT_TRUE(conn);
            EXPECT_EQ(conn->banner(), "device::ro.product.name=tv;features=cmd");
            EXPECT_EQ(conn->maxPay(), 262144);
        }
        EXPECT_EQ(prompts, tc.prompts);
        EXPECT_EQ(events(p), tc.events);
        // Waits after the key was offered are what is left of its limit: a hair less when
        // the machine is slow, never more.
        ASSERT_EQ(p.waits.size(), tc.waits.size());
        for (std::size_t i = 0; i < p.waits.size(); ++i) {
            EXPECT_LE(p.waits[i], tc.waits[i]) << "wait " << i;
            EXPECT_GT(p.waits[i], tc.waits[i] - 5s) << "wait " << i;
        }
        for (auto& s : p.sent) {
            if (s.cmd == kAUTH && s.arg0 == 2) {
                EXPECT_EQ(s.data.size(), 256u);
                EXPECT_TRUE(verifies(t1, s.data))
                    << "signature must verify as PKCS#1 v1.5 over the SHA-1 digest";
            }
            if (s.cmd == kAUTH && s.arg0 == 3) {
                auto text = androidPublicKey(*key_);
                ASSERT_TRUE(text);
                std::vector<std::uint8_t> want(text->begin(), text->end());
                want.push_back(0);
                EXPECT_EQ(s.data, want);
            }
        }
    }
}

TEST_F(Handshake, MaxPayFromReply) {
    const std::vector<std::pair<std::uint32_t, std::int64_t>> cases = {
        {0, 4096},        {1, 4096},        {4095, 4096},       {4096, 4096},    {4097, 4097},
        {262144, 262144}, {262145, 262145}, {1048576, 1048576}, {1048577, 4096}, {0xFFFFFFFF, 4096}};
    for (auto [arg1, want] : cases) {
        ScriptedPeer p;
        p.incoming = {msg(kCNXN, 0x01000000, arg1, banner("device::\0"))};
        ConnPtr conn;
        ASSERT_FALSE(handshake(p, *key_, {}, 90s, 10s, &conn));
        EXPECT_EQ(conn->maxPay(), want) << "arg1 " << arg1;
        EXPECT_EQ(conn->banner(), "device::");
    }
}

TEST_F(Handshake, EveryFailurePointClosesTheSocket) {
    // Inject a failed send at each of the three sends of the prompt path, and a
    // failed wait (reset) at each of its four waits.
    auto script = [&] {
        return std::deque<Result<Message>>{msg(kAUTH, 1, 0, token(1)), msg(kAUTH, 1, 0, token(2)),
                                           msg(kCNXN, 0x01000000, 4096, {})};
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("send " + std::to_string(i));
        ScriptedPeer p;
        p.incoming = script();
        p.failSendAt = i;
        auto st = handshake(p, *key_, {}, 90s, 10s);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->text, "adb: broken pipe");
        EXPECT_EQ(p.closes, 1);
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("wait " + std::to_string(i));
        ScriptedPeer p;
        p.incoming = script();
        p.incoming[static_cast<std::size_t>(i)] = fail(ErrorKind::Eof, "adb: unexpected end of stream");
        auto st = handshake(p, *key_, {}, 90s, 10s);
        ASSERT_TRUE(st);
        // Once the key was offered, any failed wait means the TV did not let us in.
        EXPECT_EQ(st->kind, i == 2 ? ErrorKind::Unauthorized : ErrorKind::Eof);
        EXPECT_EQ(p.closes, 1);
    }
}

TEST_F(Handshake, SignerAndKeyTextErrors) {
    ScriptedPeer shortToken;
    shortToken.incoming = {msg(kAUTH, 1, 0, std::vector<std::uint8_t>(19, 1))};
    auto st = handshake(shortToken, *key_, {}, 90s, 10s);
    ASSERT_TRUE(st);
    EXPECT_NE(st->text.find("adb: sign"), std::string::npos) << st->text;
    EXPECT_EQ(shortToken.closes, 1);
    EXPECT_EQ(shortToken.sent.size(), 1u);

    auto big = generateKey(4096);
    ASSERT_TRUE(big);
    ScriptedPeer bigKey;
    bigKey.incoming = {msg(kAUTH, 1, 0, token(1)), msg(kAUTH, 1, 0, token(2))};
    int prompts = 0;
    st = handshake(
        bigKey, **big, [&] { ++prompts; }, 90s, 10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->text, "adb: key must be 2048 bits");
    EXPECT_EQ(prompts, 0);
    EXPECT_EQ(bigKey.closes, 1);
}

namespace {

// Makes p answer every wait with another token, each after delay (or, when the wait
// is shorter than that, with a time-out at its end); a CNXN after `tokens` of them.
void floodTokens(ScriptedPeer& p, int tokens, std::chrono::milliseconds delay = {}) {
    p.onIdle = [tokens, delay, handed = 0](std::chrono::milliseconds t) mutable -> Result<Message> {
        if (t < delay) {
            std::this_thread::sleep_for(t);
            return fail(ErrorKind::Timeout, "adb: i/o timeout");
        }
        std::this_thread::sleep_for(delay);
        if (handed++ >= tokens) return msg(kCNXN, 0x01000000, 4096, banner("device::"));
        return msg(kAUTH, 1, 0, token(static_cast<std::uint8_t>(handed)));
    };
}

}  // namespace

TEST_F(Handshake, TokensWithoutEndDoNotOutlastThePromptLimit) {
    // The key's limit runs from the moment it was offered. A TV that keeps sending tokens
    // (each well within the limit) is let go when the limit is spent, as UNAUTHORIZED.
    ScriptedPeer p;
    floodTokens(p, 40, 50ms);  // 40 x 50 ms = 2 s of tokens, then a CNXN the limit must not reach
    const auto t0 = std::chrono::steady_clock::now();
    auto st = handshake(p, *key_, {}, 400ms, 10s);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(st) << "a TV flooding tokens must not get in after the prompt limit";
    EXPECT_TRUE(st->is(ErrorKind::Unauthorized)) << st->text;
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(p.closes, 1);
    for (std::size_t i = 2; i < p.waits.size(); ++i) EXPECT_LE(p.waits[i], 400ms);
}

TEST_F(Handshake, MessagesBeforeCnxnAreCapped) {
    struct Case {
        const char* what;
        int tokens;
        bool ok;
    } cases[] = {
        {"a TV that asks its user and sends a few tokens more", 10, true},
        {"a flood of tokens before the CNXN", 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer p;
        floodTokens(p, c.tokens);
        auto st = handshake(p, *key_, {}, 90s, 10s);
        EXPECT_EQ(!st, c.ok) << (st ? st->text : "");
        if (st) {
            EXPECT_EQ(st->text, "adb: too many messages before CNXN");
            EXPECT_EQ(p.closes, 1);
            EXPECT_LE(p.waits.size(), 64u);
        }
    }
}
