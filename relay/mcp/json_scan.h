#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "relay/clock.h"

namespace corvane::relay {

// Bytes [begin, end) of a text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
};

// Where the members a JSON-RPC message is routed by sit in its text.
struct MessageSpans {
  std::optional<Span> id, method, result, error;
};

// Checks that text is one JSON object (RFC 8259: grammar, escapes, UTF-8, surrogate pairs) with
// no nesting deeper than kMaxJsonDepth and no repeated key among its own members, and finds the
// values of its members "id", "method", "result" and "error". Builds no tree and never recurses:
// memory stays small whatever the text's size. nullopt when the text is not such an object.
std::optional<MessageSpans> scan_message(std::string_view text);

// What the relay reads of a device's answer: its relay id, where that id is written, and the
// result's text, if any.
struct DeviceAnswer {
  std::uint64_t relay_id = 0;
  Span id;
  std::optional<Span> result;
  // When the frame was read; set by the device session, not by the scan.
  TimePoint read_at{};
};

// A device frame that answers a request: a message (as scan_message) whose "id" is a
// non-negative integer below 2^64 written in plain digits, with a "result" or an "error".
std::optional<DeviceAnswer> scan_device_answer(std::string_view frame);

// The first bytes of a device's answer that is still arriving, for a result passed on as it
// comes: its outer members up to "result" are complete scalars in head ("id" among them, a relay
// id as scan_device_answer reads it), so that the id can be replaced before the rest is read.
// The answer has no result span. nullopt when head is no such start: the whole frame is then
// read and scanned. The rest of the text is not checked: what follows goes to the client as
// the device sent it.
std::optional<DeviceAnswer> scan_answer_head(std::string_view head);

// Why a device's frame that scan_device_answer refused cannot be an answer the relay takes
// ("nested too deep", "a repeated key", "invalid UTF-8", "a raw control character", "not a
// JSON object", "an id the relay did not send"); nothing when it is a well-formed message that
// answers no client's request (a notification, an answer with a string id, null or no id).
std::optional<std::string_view> device_frame_fault(std::string_view frame);

// The number after the frame's first "id": (spaces allowed around the colon), read without
// checking the rest: a hint which request a frame that cannot be read meant to answer.
std::optional<std::uint64_t> leading_answer_id(std::string_view frame);

}  // namespace corvane::relay
