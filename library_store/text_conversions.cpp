#include <cstring>

#include "library_store/cquorlix.h"
#include "platform/text.h"

using quorlix::platform::NarrowToUtf16;
using quorlix::platform::Utf16ToNarrow;

namespace {

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

size_t UpToNul(const std::u16string& text) {
  size_t n = text.find(u'\0');
  return n == std::u16string::npos ? text.size() : n;
}

// Number of leading bytes of narrow (the conversion of wide) that hold whole characters and fit in limit
// bytes. The character sets are stateless, so the conversion of a text is the conversion of its characters
// one after the other.
size_t WholeCharacterPrefix(const std::string& narrow, const char16_t* wide, size_t units, size_t limit) {
  bool singleBytes = true;
  for (char c : narrow)
    if (static_cast<unsigned char>(c) >= 0x80) {
      singleBytes = false;
      break;
    }
  // Only ASCII bytes: every byte is a character of its own.
  if (singleBytes) return limit;
  size_t kept = 0;
  for (size_t i = 0; i < units;) {
    size_t len = IsHighSurrogate(wide[i]) && i + 1 < units && IsLowSurrogate(wide[i + 1]) ? 2 : 1;
    size_t bytes = Utf16ToNarrow(wide + i, len).size();
    if (kept + bytes > limit) break;
    kept += bytes;
    i += len;
  }
  return kept;
}

}  // namespace

std::u16string CQuorlix::AnsiToWide(const char* text) {
  if (!text) return {};
  return NarrowToUtf16(text, std::strlen(text));
}

std::string CQuorlix::WideToAnsi(const std::u16string& text) {
  return Utf16ToNarrow(text.data(), UpToNul(text));
}

int32_t CQuorlix::AnsiLength(const std::u16string& text) {
  return static_cast<int32_t>(WideToAnsi(text).size());
}

void CQuorlix::CopyTextToField(const std::u16string& text, char* field, int32_t width) {
  if (!field || width < 1) return;
  size_t units = UpToNul(text);
  if (units == 0) {
    field[0] = '\0';
    return;
  }
  std::string narrow = Utf16ToNarrow(text.data(), units);
  if (narrow.empty()) {
    field[0] = '\0';
    return;
  }
  // One-character fields take the first byte and no terminator.
  if (width == 1) {
    field[0] = narrow[0];
    return;
  }
  size_t n = narrow.size();
  size_t room = static_cast<size_t>(width) - 1;
  // A text that does not fit is cut before the first character that would not fit whole, never between the
  // two bytes of a double-byte character.
  if (n > room) n = WholeCharacterPrefix(narrow, text.data(), units, room);
  std::memcpy(field, narrow.data(), n);
  field[n] = '\0';
}

void CQuorlix::CopyTextToField(const char16_t* text, char* field, int32_t width) {
  if (!field || width < 1) return;
  if (!text || !text[0]) {
    field[0] = '\0';
    return;
  }
  // Plain ASCII converts byte for byte in every character set, and every byte is a character of its own.
  const size_t room = width == 1 ? 1 : static_cast<size_t>(width) - 1;
  size_t n = 0;
  for (; text[n] && n < room; ++n) {
    if (text[n] >= 0x80) return CopyTextToField(std::u16string(text), field, width);
  }
  // What follows the part that fits decides nothing once the part is ASCII: it is cut off either way.
  for (size_t i = 0; i < n; ++i) field[i] = static_cast<char>(text[i]);
  if (width > 1) field[n] = '\0';
}

std::u16string CQuorlix::FieldToWide(const char* field, size_t width) {
  if (!field) return {};
  const void* nul = std::memchr(field, '\0', width);
  size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : width;
  return NarrowToUtf16(field, n);
}
