#ifndef QUORLIX_PLATFORM_TEXT_H
#define QUORLIX_PLATFORM_TEXT_H

#include <cstddef>
#include <string>

// Conversions between narrow text in the calling thread's character set (its LC_CTYPE locale; the plain
// C/POSIX locale counts as Windows-1252) and UTF-16. Neither fails: invalid input bytes still yield
// characters, and characters the narrow set cannot represent become '?'.
namespace quorlix::platform {

std::u16string NarrowToUtf16(const char* text, size_t bytes);
std::string Utf16ToNarrow(const char16_t* text, size_t units);

}  // namespace quorlix::platform

#endif
