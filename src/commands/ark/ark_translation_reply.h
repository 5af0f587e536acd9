// What the command takes from the service's reply: the first choice's message content, trimmed.
// Anything else in the reply is the service's business.
#pragma once

#include <string>

#include "lib/json.h"
#include "lib/result.h"

namespace kestrel {

// choices[0].message.content as a text, trimmed of Unicode white space at both ends. A missing
// member, another type or a blank text fails with ARK_TRANSLATION_EMPTY: an empty translation is
// never an answer.
Result<std::string> read_ark_translation(const Json& reply);

// {"translatedText": translation}
OrderedJson write_ark_translation_result(const std::string& translation);

}  // namespace kestrel
