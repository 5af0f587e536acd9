/*
 * Checks and unpacks the page's posted calls and builds the reply texts. Parsing runs without
 * exceptions, so bad input comes back as an error value.
 */
#include "platform/shell/bridge_message.h"

namespace kestrel::platform {

namespace {

Error invalid(std::string_view detail) {
  return fail("HOST_MESSAGE_INVALID|" + std::string(detail));
}

std::string dump_lenient(const Json& value) {
  // The default dump throws on invalid UTF-8; here such bytes become replacement characters, so an
  // error text can still be sent.
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

Result<BridgeCall> parse_bridge_call(std::string_view text) {
  Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return invalid("the message is not a JSON text");
  if (!message.is_object()) return invalid("the message is not a JSON object");

  auto name = message.find("name");
  if (name == message.end() || !name->is_string()) {
    return invalid("the message has no command name");
  }
  auto page = message.find("page");
  if (page == message.end() || !page->is_string() || page->get_ref<const std::string&>().empty()) {
    return invalid("the message has no page token");
  }
  BridgeCall call{name->get<std::string>(), Json::object(), page->get<std::string>()};
  // Taken as it is, whatever its JSON type; an explicit null stays null.
  if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
  return call;
}

std::string bridge_reply(std::string_view command, bool ok, std::string_view payload) {
  // The payload is checked but inserted unchanged: "[1]" gives {"ok":true,"value":[1]}. An empty
  // payload is not JSON and becomes a failure.
  if (ok && Json::accept(payload)) return "{\"ok\":true,\"value\":" + std::string(payload) + "}";
  std::string error =
      ok ? "COMMAND_FAILED|" + std::string(command) + ": the answer is not a JSON text"
         : std::string(payload);
  return dump_lenient(Json{{"ok", false}, {"error", std::move(error)}});
}

Result<std::uint64_t> channel_id_of(const Json& token) {
  if (token.is_object() && token.size() == 1) {
    auto id = token.find(kChannelTokenKey);
    // Accepts 7, but not -7, 7.0 or "7".
    if (id != token.end() && id->is_number_unsigned()) return id->get<std::uint64_t>();
  }
  return fail("expected an event channel (a hostPageApi.core.Channel)");
}

}  // namespace kestrel::platform
