#include <cstring>
#include <string>
#include <thread>

#include "platform/text.h"
#include "test_support.h"

// glibc 2.36 loses a few bytes in every newlocale that searches LOCPATH; the sanitizer build must not count
// them. Weak, so that another test file may define its own list.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace {

using qxtest::ScopedThreadLocale;

// Twenty double-byte characters: U+4E00 onwards are all in GBK.
std::u16string Chinese(size_t n) {
  std::u16string t;
  for (size_t i = 0; i < n; ++i) t.push_back(static_cast<char16_t>(u'\x4E2D'));
  return t;
}

#define REQUIRE_LOCALE(l, name) \
  ScopedThreadLocale l(name);   \
  if (!l.ok()) GTEST_SKIP() << "locale " << name << " missing"

TEST(TextConversions, NullAndEmpty) {
  EXPECT_EQ(CQuorlix::AnsiToWide(nullptr), u"");
  EXPECT_EQ(CQuorlix::AnsiToWide(""), u"");
  EXPECT_EQ(CQuorlix::WideToAnsi(u""), "");
  EXPECT_EQ(CQuorlix::AnsiLength(u""), 0);
  EXPECT_EQ(CQuorlix::FieldToWide(nullptr, 8), u"");
  // A null field is never written.
  CQuorlix::CopyTextToField(u"abc", nullptr, 8);
}

TEST(TextConversions, CopyTextToFieldWidths) {
  struct Case {
    const char* name;
    size_t textBytes;
    int32_t width;
    size_t copied;  // bytes before the terminator
    bool terminated;
  } cases[] = {
      {"255 into 256", 255, 256, 255, true}, {"256 into 256", 256, 256, 255, true},
      {"300 into 256", 300, 256, 255, true}, {"2 into 1", 2, 1, 1, false},
      {"1 into 2", 1, 2, 1, true},           {"empty into 1", 0, 1, 0, true},
      {"empty into 8", 0, 8, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string text;
    for (size_t i = 0; i < c.textBytes; ++i) text.push_back(static_cast<char16_t>(u'a' + i % 26));
    std::string field(c.width + 4, '#');
    CQuorlix::CopyTextToField(text, field.data(), c.width);
    std::string expect;
    for (size_t i = 0; i < c.copied; ++i) expect.push_back(static_cast<char>('a' + i % 26));
    EXPECT_EQ(field.substr(0, c.copied), expect);
    if (c.terminated) {
      EXPECT_EQ(field[c.copied], '\0');
    }
    // Nothing after the terminator (or after the one byte of a one-character field) is touched.
    size_t firstUntouched = c.copied + (c.terminated ? 1 : 0);
    EXPECT_EQ(field.substr(firstUntouched), std::string(field.size() - firstUntouched, '#'));
  }
}

TEST(TextConversions, FieldToWideStopsAtNulOrWidth) {
  const char field[4] = {'a', 'b', 'c', 'd'};  // no terminator
  EXPECT_EQ(CQuorlix::FieldToWide(field, sizeof field), u"abcd");
  EXPECT_EQ(CQuorlix::FieldToWide("ab\0cd", 5), u"ab");
}

TEST(TextConversions, Windows1252InTheCLocale) {
  REQUIRE_LOCALE(l, "C");
  EXPECT_EQ(CQuorlix::AnsiToWide("caf\xE9 \x80 \x9F"), u"caf\u00E9 \u20AC \u0178");
  EXPECT_EQ(CQuorlix::WideToAnsi(u"caf\u00E9 \u20AC"), "caf\xE9 \x80");
  // The five bytes the code page leaves undefined map to the code points of the same value, both ways.
  EXPECT_EQ(CQuorlix::AnsiToWide("\x81\x8D\x8F\x90\x9D"), u"\u0081\u008D\u008F\u0090\u009D");
  EXPECT_EQ(CQuorlix::WideToAnsi(u"\u0081\u009D"), "\x81\x9D");
  // Unrepresentable characters arrive as '?': a surrogate pair counts as one character, a lone surrogate too.
  EXPECT_EQ(CQuorlix::WideToAnsi(u"a\u4E2Db"), "a?b");
  EXPECT_EQ(CQuorlix::WideToAnsi(u"a\U0001F600b"), "a?b");
  EXPECT_EQ(CQuorlix::WideToAnsi(std::u16string(u"a") + char16_t(0xD800) + u"b" + char16_t(0xDC00)), "a?b?");
  EXPECT_EQ(CQuorlix::AnsiLength(u"\u20AC\u4E2D"), 2);
}

TEST(TextConversions, DoubleByteSet) {
  REQUIRE_LOCALE(l, "zh_CN.GBK");
  const std::string zhong = "\xD6\xD0";  // U+4E2D in GBK
  EXPECT_EQ(CQuorlix::AnsiToWide((zhong + "a" + zhong).c_str()), u"\u4E2Da\u4E2D");
  EXPECT_EQ(CQuorlix::WideToAnsi(Chinese(2)), zhong + zhong);
  EXPECT_EQ(CQuorlix::AnsiLength(Chinese(3)), 6);
  EXPECT_EQ(CQuorlix::WideToAnsi(u"a\u0E01b"), "a?b");  // Thai: not in GBK
  // Invalid input never fails: a lead byte without its trail byte still yields a character.
  EXPECT_EQ(CQuorlix::AnsiToWide("a\x81"), u"a\uFFFD");
  EXPECT_EQ(CQuorlix::AnsiToWide("\xFF"
                                 "b"),
            u"\uFFFDb");
}

TEST(TextConversions, DoubleByteTextIsCutAtACharacterBoundary) {
  REQUIRE_LOCALE(l, "zh_CN.GBK");
  const std::string zhong = "\xD6\xD0";
  struct Case {
    const char* name;
    std::u16string text;
    int32_t width;
    std::string expect;  // the bytes before the terminator
  } cases[] = {
      // 40 bytes into 16: 15 bytes would end on the lead byte of the eighth character, so seven characters
      // stay.
      {"20 characters into 16 bytes", Chinese(20), 16,
       [&] {
         std::string s;
         for (int i = 0; i < 7; ++i) s += zhong;
         return s;
       }()},
      {"odd offset fits exactly", u"a" + Chinese(20), 16,
       [&] {
         std::string s = "a";
         for (int i = 0; i < 7; ++i) s += zhong;
         return s;
       }()},
      {"first character does not fit", Chinese(1), 2, ""},
      {"fits whole", Chinese(3), 7, zhong + zhong + zhong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string field(c.width + 2, '#');
    CQuorlix::CopyTextToField(c.text, field.data(), c.width);
    EXPECT_EQ(std::string(field.c_str()), c.expect);
    EXPECT_EQ(field.substr(c.expect.size() + 1), std::string(field.size() - c.expect.size() - 1, '#'));
  }
  // A one-character field still takes the first byte alone.
  char one[2] = {'#', '#'};
  CQuorlix::CopyTextToField(Chinese(1), one, 1);
  EXPECT_EQ(one[0], zhong[0]);
  EXPECT_EQ(one[1], '#');
}

TEST(TextConversions, Utf8SetKeepsSurrogatePairsWhole) {
  REQUIRE_LOCALE(l, "C.UTF-8");
  EXPECT_EQ(CQuorlix::WideToAnsi(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(CQuorlix::AnsiToWide("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(CQuorlix::AnsiToWide("a\xC3"), u"a\uFFFD");
  // "ab" and a four-byte character into 6 bytes: the character would need bytes 3 to 6.
  char field[6];
  CQuorlix::CopyTextToField(u"ab\U0001F600", field, sizeof field);
  EXPECT_STREQ(field, "ab");
}

TEST(TextConversions, LongTextsConvertWithoutLimit) {
  REQUIRE_LOCALE(l, "zh_CN.GBK");
  std::u16string text;
  for (int i = 0; i < 200000; ++i) text += u"\u4E2Da";
  std::string narrow = CQuorlix::WideToAnsi(text);
  EXPECT_EQ(narrow.size(), 600000u);
  EXPECT_EQ(CQuorlix::AnsiToWide(narrow.c_str()), text);
}

TEST(TextConversions, FollowTheCallingThreadsLocale) {
  REQUIRE_LOCALE(l, "zh_CN.GBK");
  const std::u16string text = u"\u4E2D";
  EXPECT_EQ(CQuorlix::WideToAnsi(text), "\xD6\xD0");
  std::string other;
  std::thread([&] {
    ScopedThreadLocale c("C");
    other = CQuorlix::WideToAnsi(text);
  }).join();
  EXPECT_EQ(other, "?");
  // Switching one thread back and forth picks the matching converter each time.
  {
    ScopedThreadLocale c("C");
    EXPECT_EQ(CQuorlix::WideToAnsi(u"\u00E9"), "\xE9");
  }
  EXPECT_EQ(CQuorlix::WideToAnsi(text), "\xD6\xD0");
}

}  // namespace
