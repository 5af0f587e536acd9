/*
 * Takes one sentence from the page's argument to the translated text: key, checks, body, encoding,
 * post, status, parsing and extraction run strictly in that order. Each step hands back a result
 * and the first failure ends the coroutine, so nothing is posted until the key, the checks and the
 * encoded body have all succeeded. The outer task reads the argument and supplies the deployment's
 * service and the console as log.
 */
#include "commands/ark/ark_translate_command.h"

#include <fmt/format.h>

#include <cstdio>

#include "commands/ark/ark_api_key.h"
#include "commands/ark/ark_chat_request.h"
#include "commands/ark/ark_http_client.h"
#include "commands/ark/ark_stable_source_request.h"
#include "commands/ark/ark_text.h"
#include "commands/ark/ark_translation_reply.h"
#include "lib/utf8.h"
#include "logging/console.h"

namespace kestrel {
namespace {

void write_to_stderr(const std::string& line) { write_console_line(ConsoleStream::error, line); }

// A serialiser exception becomes an ordinary error here, so it leaves through the same logged path
// as the other failures.
Result<std::string> encode_body(const Json& body) {
  try {
    return to_compact_json(body);
  } catch (const std::exception& error) {
    return fail(std::string("ARK_HTTP_JSON_ENCODE_FAILED|") + error.what());
  }
}

// The most of a reply body that an error text (and with it the log line and the page) carries.
constexpr std::size_t kErrorBodyLimit = 2 * 1024;

Result<Json> parse_reply(const std::string& text) {
  try {
    return parse_peer_json(text);
  } catch (const Json::exception& error) {
    // The reader's message quotes the bytes it stopped at, which may be a long stretch of the body.
    return fail("ARK_HTTP_JSON_PARSE_FAILED|" +
                std::string(utf8_prefix(utf8::make_valid(error.what()), kErrorBodyLimit)));
  }
}

}  // namespace

boost::asio::awaitable<CommandResult> translate_stable_source(ArkStableSourceCommandRequest request,
                                                              ArkService service, ArkLogLine log) {
  // Used for log lines only; the checks get the request's own key.
  const std::string key = sanitize_log_value(request.utteranceKey);
  log(fmt::format("[ark-command] invoked route={} key={} origin={}",
                  sanitize_log_value(request.route), key,
                  sanitize_log_value(request.sourceOrigin)));

  // A missing key is reported before the request is checked, under its own `auth_missing` line
  // rather than `failed`.
  auto api_key = read_ark_api_key();
  if (!api_key) {
    log(fmt::format("[ark-command] auth_missing key={} error={}", key,
                    sanitize_log_value(api_key.error())));
    co_return std::move(api_key).take_error();
  }
  // Only the logged copy is flattened to one line; the caller gets the error text unchanged.
  auto failed = [&](Error error) -> CommandResult {
    log(fmt::format("[ark-command] failed key={} error={}", key, sanitize_log_value(error.text)));
    return error;
  };

  auto checked = build_ark_stable_source_request(request, service, std::move(*api_key));
  if (!checked) co_return failed(std::move(checked).take_error());
  log(fmt::format("[ark-command] request_started key={}", key));

  auto body = build_ark_chat_request(*checked, service);
  if (!body) co_return failed(std::move(body).take_error());
  auto encoded = encode_body(*body);
  if (!encoded) co_return failed(std::move(encoded).take_error());

  ArkHttpRequest http{checked->url, checked->apiKey, std::move(*encoded)};
  auto response = co_await post_ark_chat(std::move(http), service.limits);
  if (!response) co_return failed(std::move(response).take_error());
  // Tested before parsing, so a refusal whose body is not JSON still reports its status; a 302
  // counts as a failure too.
  if (response->status < 200 || response->status > 299) {
    co_return failed(
        fail(fmt::format("ARK_HTTP_STATUS_FAILED|status={}|body={}", response->status_text,
                         utf8_prefix(response->body_text, kErrorBodyLimit))));
  }
  auto reply = parse_reply(response->body_text);
  if (!reply) co_return failed(std::move(reply).take_error());
  auto translation = read_ark_translation(*reply);
  if (!translation) co_return failed(std::move(translation).take_error());

  // Logs the length in characters, not the text: a translation of two three-byte characters logs
  // 2.
  log(fmt::format("[ark-command] completed key={} translated_len={}", key,
                  count_characters(*translation)));
  co_return write_ark_translation_result(*translation);
}

boost::asio::awaitable<CommandResult> ark_translate_stable_source(CommandContext context,
                                                                  CommandArgs args) {
  auto raw = args.value("request");
  // Argument failures, here and below, return without an "[ark-command]" line.
  if (!raw) co_return std::move(raw).take_error();
  auto request = read_ark_command_request(*raw);
  if (!request) co_return args.error("request", request.error());
  co_return co_await translate_stable_source(std::move(*request), ark_service_from_deployment(),
                                             write_to_stderr);
}

}  // namespace kestrel
