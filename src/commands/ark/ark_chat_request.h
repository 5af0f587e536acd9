// The chat-completions body for one sentence: a fixed system prompt that names the target language
// and the sentence as the user's message, non-streamed and deterministic.
#pragma once

#include <string>
#include <string_view>

#include "commands/ark/ark_service.h"
#include "commands/ark/ark_stable_source_request.h"
#include "lib/json.h"
#include "lib/result.h"

namespace kestrel {

// The system message with `target_language` in its one placeholder.
std::string ark_translation_system_prompt(std::string_view target_language);

// {"messages":[system, user],"model":...,"stream":false,"temperature":0}, keys in ascending order.
// Refuses a request whose route, URL or model was not checked against `service`.
Result<Json> build_ark_chat_request(const ArkStableSourceRequest& request,
                                    const ArkService& service);

}  // namespace kestrel
