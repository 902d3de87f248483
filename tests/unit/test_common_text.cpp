// Text helpers: cutting a text to a byte cap as valid UTF-8.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/text.hpp"

using zs::cutUtf8;

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";  // U+FFFD, what an ill-formed part becomes

std::string times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Valid UTF-8 by the JSON library's strict writer, which refuses anything else.
bool validUtf8(const std::string& s) {
    try {
        (void)nlohmann::json(s).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}  // namespace

TEST(CutUtf8, KeepsEveryWholeCharacterBeforeTheCutAndReplacesIllFormedBytes) {
    std::string continuation;  // what fuzz_device_readout found: a model of continuation bytes only
    for (int i = 0; i < 292; ++i) continuation += static_cast<char>(0x80 + i % 64);
    const std::string euro = "\xE2\x82\xAC";    // three bytes
    const std::string tv = "\xF0\x9F\x93\xBA";  // four bytes
    const std::string valid = "Zimmer S" + std::string("\xC3\xBC") + "d " + tv;
    struct Case {
        const char* what;
        std::string in;
        std::size_t max;
        std::string want;
    } cases[] = {
        {"292 continuation bytes: 85 replacements, not nothing", continuation, 256, times(kFFFD, 85)},
        {"ten letters before 300 stray bytes are all kept", std::string(10, 'A') + std::string(300, '\xAB'),
         256, std::string(10, 'A') + times(kFFFD, 82)},
        {"a three-byte character across the cut goes whole", std::string(254, 'x') + euro + "y", 256,
         std::string(254, 'x')},
        {"a three-byte character that ends at the cut stays", std::string(253, 'x') + euro + "y", 256,
         std::string(253, 'x') + euro},
        {"a four-byte character across the cut goes whole", std::string(253, 'x') + tv, 256,
         std::string(253, 'x')},
        {"a four-byte character that ends at the cut stays", std::string(252, 'x') + tv + "y", 256,
         std::string(252, 'x') + tv},
        {"valid text shorter than the cap is unchanged", valid, 256, valid},
        {"valid text of exactly the cap is unchanged", valid, valid.size(), valid},
        {"a stray byte in a short text is replaced", std::string("a\xFF") + "b", 256, "a" + kFFFD + "b"},
        {"a broken sequence is one replacement, the letter after it stays", std::string("\xE2\x82") + "A",
         256, kFFFD + "A"},
        {"a sequence cut short by the end of the text", "ab\xE2\x82", 256, "ab" + kFFFD},
        {"overlong form and UTF-16 surrogate are ill-formed", "\xC0\xAF\xED\xA0\x80", 256, times(kFFFD, 5)},
        {"a replacement that does not fit ends the text", "ab\xFF", 4, "ab"},
        {"nothing fits in nothing", valid, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = cutUtf8(c.in, c.max);
        EXPECT_EQ(got, c.want);
        EXPECT_LE(got.size(), c.max);
        EXPECT_TRUE(validUtf8(got));
    }
}

TEST(CutUtf8, EveryCapGivesValidTextThatIsTheStartOfTheWholeRepair) {
    // Each text cut at every cap from 0 past its length: valid UTF-8 within the cap, the
    // start of what the JSON writer shows for the whole text, and never shorter than
    // needed (the next character would not have fit).
    const std::string texts[] = {
        std::string(10, 'A') + std::string(30, '\xAB'),
        "R\xC3\xA4um \xE2\x82\xAC\xF0\x9F\x93\xBA\xFF\xE2\x82 ok \xF4\x90\x80\x80!",
        "\xED\x9F\xBF\xED\xA0\x80\xEF\xBF\xBF\xC2",
    };
    for (const auto& text : texts) {
        const std::string shown =
            nlohmann::json::parse(
                nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                .get<std::string>();
        for (std::size_t max = 0; max <= shown.size() + 2; ++max) {
            SCOPED_TRACE("cap " + std::to_string(max));
            const std::string got = cutUtf8(text, max);
            ASSERT_LE(got.size(), max);
            ASSERT_TRUE(validUtf8(got));
            ASSERT_EQ(shown.compare(0, got.size(), got), 0) << "not the start of the repaired text";
            if (got.size() == shown.size()) continue;
            std::size_t next = got.size() + 1;
            while (next < shown.size() && (static_cast<unsigned char>(shown[next]) & 0xC0) == 0x80) ++next;
            EXPECT_GT(next, max) << "the next character would have fit";
        }
    }
}
