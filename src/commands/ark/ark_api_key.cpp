/*
 * Reads the key from the environment, normalises it and scans it by code point, so the caller gets
 * a non-blank value without control characters or an error that names only the variable.
 */
#include "commands/ark/ark_api_key.h"

#include <cstdlib>

#include "commands/ark/ark_text.h"
#include "lib/utf8.h"

namespace kestrel {
namespace {

bool is_control(long code_point) {
  return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f);
}

}  // namespace

Result<std::string> read_ark_api_key() {
  const std::string missing = std::string("ARK_API_KEY_MISSING|set ") + kArkApiKeyVariable;
  const char* raw = std::getenv(kArkApiKeyVariable);
  if (!raw || !utf8::is_valid(raw)) return fail(missing);
  std::string key = normalize_text(raw);
  if (key.empty()) return fail(missing);
  for (std::size_t i = 0; i < key.size();) {
    // next_code_point moves i forward itself, so the loop header has no step.
    if (is_control(utf8::next_code_point(key, i))) {
      return fail(std::string("ARK_API_KEY_INVALID|") + kArkApiKeyVariable +
                  " holds a control character");
    }
  }
  return key;
}

}  // namespace kestrel
