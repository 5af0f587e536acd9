/*
 * Builds the JavaScript source that lets a page call the native side. The script is a fixed
 * template whose placeholders host_page_script fills with JSON-encoded string literals; nothing
 * runs here. In the page, invoke posts a JSON text with the command name, the arguments and the
 * page's random token, and settles a promise from the JSON reply. A Channel among the arguments is
 * serialised as a token object holding its id, and deliver later routes events with that id to its
 * onmessage. The channels map links the two: serialising adds a use, and an entry holding only an
 * id takes one away.
 */
#include "platform/shell/host_page_script.h"

#include "platform/shell/bridge_message.h"
#include "platform/shell/page_channels.h"

namespace kestrel::platform {

namespace {

// Placeholders: @HANDLER@, @DELIVER@, @TOKEN_KEY@ (JS string literals) and @DEPLOYMENT@ (a JS
// string literal holding the deployment's JSON text).
constexpr const char* kScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const bridge = handlers && handlers[@HANDLER@];
  if (!bridge) return;
  // Bound now, so that nothing the page does later can redirect its calls.
  const post = bridge.postMessage.bind(bridge);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  // Names this document; channel events carry it, so none can reach a later document.
  const words = new Uint32Array(4);
  crypto.getRandomValues(words);
  const page = Array.from(words, (word) => word.toString(16).padStart(8, '0')).join('');

  // Channels passed to a command, with the number of times each was passed; the native side
  // reports each end it lets go, and a channel no native end holds any more is forgotten.
  const channels = new Map();
  let nextChannelId = 1;

  class Channel {
    #id = nextChannelId++;
    constructor() {
      this.onmessage = null;
    }
    toJSON() {
      const held = channels.get(this.#id);
      if (held) held.uses += 1;
      else channels.set(this.#id, { channel: this, uses: 1 });
      return { [@TOKEN_KEY@]: this.#id };
    }
  }
  Object.freeze(Channel.prototype);
  Object.freeze(Channel);

  function deliver(token, entries) {
    if (token !== page) return;
    for (const entry of entries) {
      const held = channels.get(entry[0]);
      if (!held) continue;
      if (entry.length < 2) {
        held.uses -= 1;
        if (held.uses <= 0) channels.delete(entry[0]);
        continue;
      }
      const onmessage = held.channel.onmessage;
      if (typeof onmessage !== 'function') continue;
      let event;
      try {
        event = parse(entry[1]);
      } catch (error) {
        console.error('[host] a channel event is not JSON', error);
        continue;
      }
      try {
        onmessage.call(held.channel, event);
      } catch (error) {
        console.error('[host] a channel handler failed', error);
      }
    }
  }
  Object.defineProperty(window, @DELIVER@, { value: deliver });

  function invoke(name, args = {}) {
    let message;
    try {
      message = stringify({ name, args, page });
    } catch (error) {
      return Promise.reject('HOST_MESSAGE_INVALID|the arguments cannot be sent as JSON: ' +
                            String((error && error.message) || error));
    }
    return post(message).then(
      (reply) => {
        let answer;
        try {
          answer = parse(reply);
        } catch (error) {
          throw 'HOST_REPLY_INVALID|the answer is not a JSON text';
        }
        if (answer.ok) return answer.value;
        throw answer.error;
      },
      (error) => {
        throw String((error && error.message) || error);
      });
  }

  const freezeDeep = (value) => {
    if (value && typeof value === 'object') {
      for (const key of Object.keys(value)) freezeDeep(value[key]);
      Object.freeze(value);
    }
    return value;
  };

  Object.defineProperty(window, 'hostPageApi', {
    enumerable: true,
    value: Object.freeze({
      core: Object.freeze({ invoke, Channel }),
      deployment: freezeDeep(parse(@DEPLOYMENT@)),
    }),
  });
})();
)JS";

// A dumped JSON string comes with its quotes and escapes, so it can stand in the script as a JS
// string literal: a"b becomes "a\"b". The replace handler turns invalid UTF-8 into U+FFFD, where
// the default handler would throw.
std::string js_string(const std::string& text) {
  return Json(text).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty: an empty text is found at every position and the loop
// would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string host_page_script(const Json& deployment) {
  std::string script = kScript;
  // js_string supplies the quotes, so the template has none around its placeholders:
  // handlers[@HANDLER@] becomes handlers["kestrelHost"].
  replace_all(script, "@HANDLER@", js_string(kBridgeHandlerName));
  replace_all(script, "@DELIVER@", js_string(PageChannels::kDeliverFunction));
  replace_all(script, "@TOKEN_KEY@", js_string(kChannelTokenKey));
  // Filled last, so that deployment text which happens to contain another placeholder stays as it
  // is. The value is encoded twice: {"a":1} is dumped to JSON text, then becomes the literal
  // "{\"a\":1}", which the script parses. Parsing keeps a key such as __proto__ an ordinary
  // property, where an object literal would set the prototype.
  replace_all(
      script, "@DEPLOYMENT@",
      js_string(deployment.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace)));
  return script;
}

}  // namespace kestrel::platform
