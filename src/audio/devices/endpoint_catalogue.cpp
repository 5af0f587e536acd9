/*
 * Builds device records from the platform's endpoint collections and looks single devices up among
 * them. A listing enters the thread into the audio backend, reads the capture flow and then the
 * render flow into one list, and lets finish_device_list choose between the list and an error.
 * Each endpoint passes through a RawEndpoint, which separates reading it from deciding what its
 * record says. Nothing is cached, so find_audio_device pays for a full enumeration on every call.
 */
#include "audio/devices/endpoint_catalogue.h"

#include <fmt/format.h>

#include "lib/utf8.h"
#include "platform/audio/audio_backend.h"

namespace kestrel {

namespace audio = platform::audio;

namespace {

// The endpoints of one flow appended to `list`; an error text for the whole direction.
Status enumerate_audio_endpoints(audio::DeviceEnumerator& enumerator, audio::DataFlow flow,
                                 std::string_view direction, std::vector<AudioDeviceInfo>& list) {
  auto collection = enumerator.enumerate(flow);
  if (!collection) {
    return fail(fmt::format("DEVICE_ENUM_ENDPOINTS_FAILED|{}",
                            audio::windows_error_text(collection.error())));
  }
  // A call can succeed and still hand back no object; that is reported as a failure of its own
  // before anything is dereferenced.
  if (!*collection) {
    return fail("DEVICE_ENUM_ENDPOINTS_FAILED|" +
                audio::windows_error_text(audio::no_object_error()));
  }
  auto count = (*collection)->count();
  if (!count)
    return fail(
        fmt::format("DEVICE_ENUM_COUNT_FAILED|{}", audio::windows_error_text(count.error())));

  // Every failing return lies above this loop, so a direction that reports an error has added
  // nothing to the list. Trouble with a single endpoint costs at most that endpoint.
  for (std::uint32_t index = 0; index < *count; ++index) {
    RawEndpoint raw;
    auto item = (*collection)->item(index);
    if (!item || !*item) {
      raw.outcome = RawEndpoint::Name::skip;
    } else if (auto id = (*item)->id(); !id) {
      raw.outcome = RawEndpoint::Name::skip;
    } else {
      raw.id = std::move(*id);
      auto name = (*item)->friendly_name();
      if (name) {
        raw.friendly_name = std::move(*name);
      } else {
        // Without an id an endpoint cannot be opened later and is skipped; without a name it is
        // still usable, so it stays and gets the fallback label.
        raw.outcome = RawEndpoint::Name::unreadable;
      }
    }
    if (auto info = build_audio_device_info(direction, raw)) list.push_back(std::move(*info));
  }
  return {};
}

}  // namespace

std::optional<AudioDeviceInfo> build_audio_device_info(std::string_view direction,
                                                       const RawEndpoint& raw) {
  if (raw.outcome == RawEndpoint::Name::skip) return std::nullopt;
  std::string_view name;
  // An unreadable name stays an empty view, which device_label turns into the fallback label.
  if (raw.outcome == RawEndpoint::Name::read) name = raw.friendly_name;
  AudioDeviceInfo info;
  info.id = raw.id;
  info.label = device_label(raw.id, name);
  info.category = device_category(info.label, direction);
  info.direction = std::string(direction);
  info.availability = "available";
  return info;
}

Result<std::vector<AudioDeviceInfo>> finish_device_list(std::vector<AudioDeviceInfo> list,
                                                        const std::vector<std::string>& errors) {
  // One working direction is enough: if the input side fails and two outputs were found, the two
  // outputs are returned and the input error is not reported. Errors surface only with an empty
  // list, each appended after "; ".
  if (!list.empty()) return list;
  std::string text = "DEVICE_ENUM_EMPTY|no usable Windows audio endpoints";
  for (const auto& error : errors) text += "; " + error;
  return fail(std::move(text));
}

Result<std::vector<AudioDeviceInfo>> list_audio_devices() {
  auto backend = audio::current_backend();
  auto entered = backend->enter_thread();
  // The changed-mode code is the one entry failure that does not end the listing; the enumeration
  // goes on with the thread as it is.
  if (!entered && entered.error().code != audio::kCodeChangedMode) {
    return fail(fmt::format("DEVICE_ENUM_COM_INIT_FAILED|HRESULT {}",
                            audio::hex_code(entered.error().code)));
  }
  // Balances enter_thread on every return path. The pointer is null when entry failed with the
  // changed-mode code, because that entry must not be undone. The backend is declared earlier and
  // so outlives this guard.
  struct Leave {
    audio::AudioBackend* backend;
    ~Leave() {
      if (backend) backend->leave_thread();
    }
  } leave{entered ? backend.get() : nullptr};

  std::vector<AudioDeviceInfo> list;
  std::vector<std::string> errors;
  {
    // The enumerator lives only in this block, so it is gone before the guard leaves the thread.
    auto enumerator = backend->create_enumerator();
    if (!enumerator) {
      return fail(fmt::format("DEVICE_ENUM_ENUMERATOR_FAILED|{}",
                              audio::windows_error_text(enumerator.error())));
    }
    if (!*enumerator)
      return fail("DEVICE_ENUM_ENUMERATOR_FAILED|" +
                  audio::windows_error_text(audio::no_object_error()));
    if (auto status =
            enumerate_audio_endpoints(**enumerator, audio::DataFlow::capture, "input", list);
        !status) {
      errors.push_back(fmt::format("input:{}", status.error()));
    }
    if (auto status =
            enumerate_audio_endpoints(**enumerator, audio::DataFlow::render, "output", list);
        !status) {
      errors.push_back(fmt::format("output:{}", status.error()));
    }
  }
  return finish_device_list(std::move(list), errors);
}

std::optional<AudioDeviceInfo> find_device_by_id(std::vector<AudioDeviceInfo> list,
                                                 std::string_view id) {
  for (auto& device : list) {
    // The list is this function's own copy, so the match can be moved out. The first match wins.
    if (device.id == id) return std::move(device);
  }
  return std::nullopt;
}

Result<AudioDeviceInfo> find_audio_device(std::string_view id) {
  std::string_view wanted = utf8::trim(id);
  if (wanted.empty()) return fail("DOWNLINK_SOURCE_DEVICE_MISSING|loopbackDeviceId is required");
  auto list = list_audio_devices();
  // The listing's text is nested whole, giving for example
  // "DOWNLINK_SOURCE_DEVICE_ENUM_FAILED|DEVICE_ENUM_EMPTY|...".
  if (!list) return fail(fmt::format("DOWNLINK_SOURCE_DEVICE_ENUM_FAILED|{}", list.error()));
  auto found = find_device_by_id(std::move(*list), wanted);
  if (!found) {
    return fail(fmt::format("DOWNLINK_SOURCE_DEVICE_NOT_FOUND|route=downlink id={}", wanted));
  }
  return std::move(*found);
}

}  // namespace kestrel
