/*
 * Converts text between the calling thread's character set and UTF-16 through iconv. Both
 * directions first try an ASCII shortcut that needs no descriptor; other text goes to the thread's
 * Converters for its current codeset, which opens each descriptor on demand and keeps it until the
 * thread ends. The conversion loops let iconv run as far as it can, then enlarge the output or
 * replace what was refused and go on.
 */
#include "platform/text.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace quorlix::platform {

namespace {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
// The byte order is spelled out because plain UTF-16 would let iconv add or expect a byte order
// mark.
constexpr const char* kUtf16 = "UTF-16BE";
#else
constexpr const char* kUtf16 = "UTF-16LE";
#endif

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

// The five bytes Windows-1252 leaves undefined: iconv refuses them, Windows maps them to the code points of
// the same value (and back).
bool IsCp1252Gap(unsigned v) { return v == 0x81 || v == 0x8D || v == 0x8F || v == 0x90 || v == 0x9D; }

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Descriptors of one character set, opened on first use.
class Converters {
 public:
  explicit Converters(const char* codeset) : codeset_(codeset) {
    // The plain C/POSIX locale stands for the Western Windows code page.
    charset_ = codeset_ == "ANSI_X3.4-1968" ? "CP1252" : codeset_;
    cp1252_ = charset_ == "CP1252";
  }
  ~Converters() {
    if (toUtf16_ != kNoDescriptor) iconv_close(toUtf16_);
    if (fromUtf16_ != kNoDescriptor) iconv_close(fromUtf16_);
  }
  Converters(const Converters&) = delete;
  Converters& operator=(const Converters&) = delete;

  const std::string& codeset() const { return codeset_; }
  bool cp1252() const { return cp1252_; }
  iconv_t ToUtf16() { return Open(toUtf16_, triedTo_, kUtf16, charset_.c_str()); }
  iconv_t FromUtf16() { return Open(fromUtf16_, triedFrom_, charset_.c_str(), kUtf16); }

 private:
  static iconv_t Open(iconv_t& cd, bool& tried, const char* to, const char* from) {
    // A failed iconv_open is final, so an unknown set is not looked up again on every call.
    if (!tried) {
      tried = true;
      cd = iconv_open(to, from);
    }
    // Clears whatever state an earlier conversion left in the reused descriptor.
    if (cd != kNoDescriptor) iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return cd;
  }

  // The name as the locale gives it, which is the cache key; charset_ is the name iconv gets.
  std::string codeset_;
  std::string charset_;
  bool cp1252_ = false;
  iconv_t toUtf16_ = kNoDescriptor;
  iconv_t fromUtf16_ = kNoDescriptor;
  bool triedTo_ = false;
  bool triedFrom_ = false;
};

const char* ThreadCodeset() {
  // A zero argument only queries. LC_GLOBAL_LOCALE is no valid argument for nl_langinfo_l, hence
  // the two calls.
  locale_t loc = uselocale(static_cast<locale_t>(0));
  const char* cs = loc == LC_GLOBAL_LOCALE ? nl_langinfo(CODESET) : nl_langinfo_l(CODESET, loc);
  return cs ? cs : "";
}

Converters& ThreadConverters() {
  // Per thread, since a descriptor carries conversion state and must not serve two conversions at
  // once. The unique_ptr keeps returned references valid when the vector grows.
  thread_local std::vector<std::unique_ptr<Converters>> cache;
  const char* cs = ThreadCodeset();
  for (auto& c : cache)
    if (c->codeset() == cs) return *c;
  cache.push_back(std::make_unique<Converters>(cs));
  return *cache.back();
}

bool IsAscii(const char* text, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

bool IsAscii(const char16_t* text, size_t units) {
  for (size_t i = 0; i < units; ++i)
    if (text[i] >= 0x80) return false;
  return true;
}

}  // namespace

std::u16string NarrowToUtf16(const char* text, size_t bytes) {
  std::u16string out;
  if (!text || bytes == 0) return out;
  if (IsAscii(text, bytes)) {
    out.resize(bytes);
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char16_t>(text[i]);
    return out;
  }
  Converters& conv = ThreadConverters();
  iconv_t cd = conv.ToUtf16();
  if (cd == kNoDescriptor) {
    // A character set iconv does not know: read the bytes as Latin-1 rather than fail.
    out.resize(bytes);
    // The unsigned cast matters: where char is signed, byte 0xE9 would widen to 0xFFE9 instead of
    // 0x00E9.
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(text[i]);
    return out;
  }
  // No byte of an ASCII-compatible set yields more than one UTF-16 unit.
  out.resize(bytes);
  size_t produced = 0;
  char* in = const_cast<char*>(text);
  size_t inLeft = bytes;
  while (inLeft > 0) {
    char* o = reinterpret_cast<char*>(&out[produced]);
    size_t outLeft = (out.size() - produced) * sizeof(char16_t);
    // iconv advances both pointers and lowers both counts even when it stops early, so produced
    // also covers what was converted before the stop.
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    produced = out.size() - outLeft / sizeof(char16_t);
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2 + 4);
      continue;
    }
    // A byte the set refuses (or a character cut off at the end) still yields one character.
    if (produced == out.size()) out.resize(out.size() * 2 + 4);
    // Here in stands on the refused byte. A UTF-8 text ending in the cut-off bytes E2 82 gives two
    // U+FFFD, one per pass.
    unsigned char b = static_cast<unsigned char>(*in);
    out[produced++] = conv.cp1252() ? static_cast<char16_t>(b) : u'\xFFFD';
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(produced);
  return out;
}

std::string Utf16ToNarrow(const char16_t* text, size_t units) {
  std::string out;
  if (!text || units == 0) return out;
  if (IsAscii(text, units)) {
    out.resize(units);
    for (size_t i = 0; i < units; ++i) out[i] = static_cast<char>(text[i]);
    return out;
  }
  Converters& conv = ThreadConverters();
  iconv_t cd = conv.FromUtf16();
  if (cd == kNoDescriptor) {
    out.reserve(units);
    for (size_t i = 0; i < units; ++i) {
      char16_t u = text[i];
      // The low half is skipped while u keeps the high one, which is above 0xFF, so a pair gives a
      // single '?'.
      if (IsHighSurrogate(u) && i + 1 < units && IsLowSurrogate(text[i + 1])) ++i;
      out.push_back(u <= 0xFF ? static_cast<char>(u) : '?');
    }
    return out;
  }
  // A first guess, not a bound: 100 euro signs in UTF-8 need 300 bytes but get 208, so iconv stops
  // with E2BIG after 69 and the buffer doubles to 416.
  out.resize(units * 2 + 8);
  size_t produced = 0;
  char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text));
  size_t inLeft = units * sizeof(char16_t);
  while (inLeft > 0) {
    char* o = &out[produced];
    size_t outLeft = out.size() - produced;
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    produced = out.size() - outLeft;
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // A character the set cannot represent, or a lone surrogate: one '?' per character, a pair counting as
    // one.
    char16_t u;
    std::memcpy(&u, in, sizeof u);
    size_t skip = sizeof(char16_t);
    if (IsHighSurrogate(u) && inLeft >= 2 * sizeof(char16_t)) {
      char16_t next;
      std::memcpy(&next, in + sizeof(char16_t), sizeof next);
      if (IsLowSurrogate(next)) skip = 2 * sizeof(char16_t);
    }
    if (produced == out.size()) out.resize(out.size() * 2);
    // Under CP1252, U+0081 goes back to byte 0x81, the reverse of what NarrowToUtf16 does with
    // that byte.
    out[produced++] = conv.cp1252() && IsCp1252Gap(u) ? static_cast<char>(u) : '?';
    in += skip;
    inLeft -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(produced);
  return out;
}

}  // namespace quorlix::platform
