/*
 * Digs the translated text out of the parsed reply and wraps it for the page.
 */
#include "commands/ark/ark_translation_reply.h"

#include "lib/utf8.h"

namespace kestrel {

Result<std::string> read_ark_translation(const Json& reply) {
  const Error empty = fail("ARK_TRANSLATION_EMPTY|missing choices[0].message.content");
  // Each level's type is tested before the next is opened, and `empty()` comes before `front()`,
  // which is undefined on an empty array.
  if (!reply.is_object()) return empty;
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return empty;
  const Json& first = choices->front();
  if (!first.is_object()) return empty;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return empty;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return empty;
  std::string text(utf8::trim(content->get_ref<const std::string&>()));
  // Tested after trimming, so content of blanks alone fails as a missing one does.
  if (text.empty()) return empty;
  return text;
}

OrderedJson write_ark_translation_result(const std::string& translation) {
  return OrderedJson{{"translatedText", translation}};
}

}  // namespace kestrel
