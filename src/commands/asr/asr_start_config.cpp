/*
 * Turns the JSON of a start request into a checked record in two stages. read_asr_start_config
 * fills the loose struct from an object or an array and reports errors of type, range and
 * presence. check_formal_asr_config then compares the connection values with the official ones,
 * applies the route's device rules, picks the key and checks the audio shape before it hands out a
 * ValidatedAsrConfig. The first failure ends either stage and comes back as text, in the second
 * stage with a code before a `|`. Nothing is kept between calls, and the environment variable is
 * read at each check.
 */
#include "commands/asr/asr_start_config.h"

#include <cstdlib>

#include "lib/command_args.h"
#include "lib/deployment.h"
#include "lib/utf8.h"

namespace kestrel {
namespace {

using Config = FormalDoubaoAsrStartConfig;

Error wrong_type(const Json& v, std::string_view expected) {
  return fail("invalid type: " + json_kind(v) + ", expected " + std::string(expected));
}

// An empty string passes here. Whether a blank value will do is decided later: a blank apiKey, for
// one, may still give way to the environment's.
Status read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return wrong_type(v, "a string");
  out = v.get<std::string>();
  return {};
}

// Fields 2 to 4: only absence gives the default, so a null is refused like any other non-string.
Status read_present_text(const Json& v, std::optional<std::string>& out) {
  std::string text;
  if (auto read = read_text(v, text); !read) return read;
  out = std::move(text);
  return {};
}

// A null leaves `out` untouched, which in a fresh Config means absent.
Status read_optional_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return {};
  return read_present_text(v, out);
}

Status read_optional_bool(const Json& v, std::optional<bool>& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return wrong_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}

Status read_optional_u32(const Json& v, std::optional<std::uint32_t>& out) {
  if (v.is_null()) return {};
  auto n = json_to_u32(v);
  if (!n) return std::move(n).take_error();
  out = *n;
  return {};
}

// `index` is a position in kAsrStartConfigFields, so the cases must follow that array's order: a
// key moved there without its case would be read into another member. The reader picked for a case
// also decides whether a null is refused or taken as absent.
Status read_field(Config& c, std::size_t index, const Json& v) {
  switch (index) {
    case 0:
      return read_text(v, c.apiKey);
    case 1:
      return read_present_text(v, c.authHeader);
    case 2:
      return read_present_text(v, c.endpoint);
    case 3:
      return read_present_text(v, c.resourceId);
    case 4:
      return read_text(v, c.route);
    case 5:
      return read_text(v, c.sourceLanguage);
    case 6:
      return read_optional_text(v, c.inputDeviceId);
    case 7:
      return read_optional_text(v, c.loopbackDeviceId);
    case 8: {
      auto n = json_to_u32(v);
      if (!n) return std::move(n).take_error();
      c.sampleRate = *n;
      return {};
    }
    case 9: {
      auto n = json_to_u64(v);
      if (!n) return std::move(n).take_error();
      // Read wide and checked before the cast, which would wrap: 65537 would become 1 and then
      // pass as mono.
      if (*n > 65535) {
        return fail("invalid value: integer `" + std::to_string(*n) + "`, expected u16");
      }
      c.channels = static_cast<std::uint16_t>(*n);
      return {};
    }
    case 10:
      return read_text(v, c.audioFormat);
    case 11:
      return read_optional_bool(v, c.showUtterances);
    case 12:
      return read_optional_text(v, c.resultType);
    case 13:
      return read_optional_u32(v, c.endWindowSize);
    case 14:
      return read_optional_u32(v, c.forceToSpeechTime);
    case 15:
      return read_optional_bool(v, c.enableNonstream);
    case 16:
      return read_optional_text(v, c.volcanoAsrParameters);
  }
  return {};
}

// Positions in kAsrStartConfigFields again: apiKey, route, sourceLanguage, sampleRate, channels
// and audioFormat. They must move together with that array.
bool is_required(std::size_t index) {
  return index == 0 || index == 4 || index == 5 || index == 8 || index == 9 || index == 10;
}

// A value that is not valid UTF-8 counts as unset, so the caller reports a missing key. The text
// is copied because a later change to the environment may invalidate getenv's pointer.
std::optional<std::string> environment_key() {
  const char* value = std::getenv(kAsrApiKeyVariable);
  if (!value || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// Absent and all white space are the same here: neither names a device.
bool given_not_blank(const std::optional<std::string>& text) { return text && !is_blank(*text); }

}  // namespace

bool is_blank(std::string_view text) { return utf8::trim(text).empty(); }

Result<FormalDoubaoAsrStartConfig> read_asr_start_config(const Json& value) {
  Config out;
  constexpr std::size_t n = kAsrStartConfigFields.size();
  if (value.is_object()) {
    // Type errors first, then the first missing required field, as a streaming reader reports.
    for (std::size_t i = 0; i < n; ++i) {
      auto it = value.find(kAsrStartConfigFields[i]);
      // An absent key is passed over for now, so an optional field keeps its empty default. Keys
      // outside the list are never looked at and cause no error.
      if (it == value.end()) continue;
      if (auto read = read_field(out, i, *it); !read) return std::move(read).take_error();
    }
    // Reached only when every key present was readable: {"route": 5} fails on the type of route,
    // although apiKey is missing too.
    for (std::size_t i = 0; i < n; ++i) {
      if (is_required(i) && !value.contains(kAsrStartConfigFields[i])) {
        return fail("missing field `" + std::string(kAsrStartConfigFields[i]) + "`");
      }
    }
    return out;
  }
  if (value.is_array()) {
    // Optional values cannot be left off the end of the array; they must stand there as null,
    // since position alone tells the fields apart.
    if (value.size() != n) {
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct FormalDoubaoAsrStartConfig with 17 elements");
    }
    for (std::size_t i = 0; i < n; ++i) {
      // In the positional form a null stands for an absent optional value, for fields 2-4 too.
      if (i >= 1 && i <= 3 && value[i].is_null()) continue;
      if (auto read = read_field(out, i, value[i]); !read) return std::move(read).take_error();
    }
    return out;
  }
  return wrong_type(value, "struct FormalDoubaoAsrStartConfig");
}

// A blank key falls through to the next source instead of failing: "  " in the configuration with
// " k " in the environment gives "k".
Result<std::string> resolve_asr_api_key(std::string_view config_key,
                                        const std::optional<std::string>& environment) {
  auto from_config = utf8::trim(config_key);
  if (!from_config.empty()) return std::string(from_config);
  if (environment) {
    auto from_environment = utf8::trim(*environment);
    if (!from_environment.empty()) return std::string(from_environment);
  }
  return fail(std::string("ASR_AUTH_MISSING|apiKey is required or set ") + kAsrApiKeyVariable);
}

// The route is compared exactly, without trimming or case folding, so "Uplink" is refused. The
// route is checked before the rate and the rate before the channels, which settles the message
// when several are wrong.
Status check_asr_audio_shape(std::string_view route, std::uint32_t sample_rate,
                             std::uint16_t channels) {
  if (route != "downlink" && route != "uplink") {
    return fail("ASR_ROUTE_INVALID|route must be downlink or uplink");
  }
  if (sample_rate != 16000) return fail("ASR_AUDIO_INVALID|sample_rate must be 16000");
  if (channels != 1 && channels != 2) return fail("ASR_AUDIO_INVALID|channels must be 1 or 2");
  return {};
}

// ValidatedAsrConfig is a plain struct that can be filled in without check_formal_asr_config, so
// the key and the audio shape are tested on the record itself. The device rules of the route are
// not repeated here.
Status validate_asr_config(const ValidatedAsrConfig& config) {
  if (is_blank(config.apiKey)) return fail("ASR_AUTH_MISSING|apiKey is required");
  return check_asr_audio_shape(config.route, config.sampleRate, config.channels);
}

Result<ValidatedAsrConfig> check_formal_asr_config(FormalDoubaoAsrStartConfig config) {
  const Deployment& settings = deployment();
  // An absent value is replaced by the official one and so passes; a given one must equal it
  // exactly. The three connection values are only compared, never copied into the checked record.
  if (config.authHeader.value_or(std::string(kAsrOfficialAuthHeader)) != kAsrOfficialAuthHeader) {
    return fail("ASR_FORMAL_CONFIG_INVALID|authHeader must be X-Api-Key");
  }
  if (config.endpoint.value_or(asr_official_endpoint(settings)) !=
      asr_official_endpoint(settings)) {
    return fail("ASR_FORMAL_CONFIG_INVALID|endpoint is frozen");
  }
  if (config.resourceId.value_or(std::string(kAsrOfficialResourceId)) != kAsrOfficialResourceId) {
    return fail("ASR_FORMAL_CONFIG_INVALID|resourceId is frozen");
  }
  if (config.route == "uplink") {
    if (!given_not_blank(config.inputDeviceId)) {
      return fail("ASR_ROUTE_INVALID|uplink requires inputDeviceId");
    }
    // Presence alone is refused for the other direction's device, so even an empty string fails
    // here, while the route's own device must also be more than white space.
    if (config.loopbackDeviceId) {
      return fail("ASR_ROUTE_INVALID|uplink must not use loopbackDeviceId");
    }
  } else if (config.route == "downlink") {
    if (config.inputDeviceId) return fail("ASR_ROUTE_INVALID|downlink must not use inputDeviceId");
    if (!given_not_blank(config.loopbackDeviceId)) {
      return fail("ASR_ROUTE_INVALID|downlink requires loopbackDeviceId");
    }
  } else {
    return fail("ASR_ROUTE_INVALID|formal live start route must be downlink or uplink");
  }
  auto key = resolve_asr_api_key(config.apiKey, environment_key());
  if (!key) return std::move(key).take_error();

  // The values are matched to members by position, so this list must keep the order in which
  // ValidatedAsrConfig declares them. Neighbours of one type, such as endWindowSize and
  // forceToSpeechTime, would swap without a compile error.
  ValidatedAsrConfig checked{std::move(*key),
                             std::move(config.route),
                             std::move(config.sourceLanguage),
                             std::move(config.audioFormat),
                             std::move(config.inputDeviceId),
                             std::move(config.loopbackDeviceId),
                             std::move(config.resultType),
                             std::move(config.volcanoAsrParameters),
                             config.endWindowSize,
                             config.forceToSpeechTime,
                             config.sampleRate,
                             config.channels,
                             config.showUtterances,
                             config.enableNonstream};
  if (auto valid = validate_asr_config(checked); !valid) return std::move(valid).take_error();
  return checked;
}

// The configuration does not influence the URL, but it must still be valid: a blank key or a wrong
// audio shape gives the error instead.
Result<std::string> asr_endpoint_info(const ValidatedAsrConfig& config) {
  if (auto valid = validate_asr_config(config); !valid) return std::move(valid).take_error();
  return asr_official_endpoint(deployment());
}

}  // namespace kestrel
