#pragma once

#include <string_view>

namespace corvane::relay {

// Every JSON-RPC error the relay answers in the device's place: one code per meaning, one
// text per code. -32001 is never used: MCP clients use it for their own request time-out.
struct RpcErrorKind {
  int code;
  std::string_view message;
};

inline constexpr RpcErrorKind kParseError{-32700, "Parse error"};
inline constexpr RpcErrorKind kInvalidRequest{-32600, "Invalid Request"};
inline constexpr RpcErrorKind kBatchRefused{-32600, "Batches are not supported"};
inline constexpr RpcErrorKind kSessionHeaderMissing{
    -32600, "Bad Request: Mcp-Session-Id header is required"};
inline constexpr RpcErrorKind kUnsupportedVersionHeader{
    -32600, "Bad Request: Unsupported MCP-Protocol-Version"};
inline constexpr RpcErrorKind kUnsupportedMediaType{
    -32600, "Unsupported Media Type: Content-Type must be application/json"};
inline constexpr RpcErrorKind kNotAcceptable{
    -32600, "Not Acceptable: the client must accept application/json"};
inline constexpr RpcErrorKind kOriginRefused{-32600,
                                             "Forbidden: this origin may not use the endpoint"};
// The stateless revision's: a request whose headers say other than its body (HTTP 400), and
// a revision the relay does not speak (HTTP 400, with the revisions it does in data).
inline constexpr RpcErrorKind kHeaderMismatch{
    -32020, "Header mismatch: Mcp-Method, Mcp-Name and MCP-Protocol-Version must match the body"};
inline constexpr RpcErrorKind kUnsupportedProtocolVersion{-32022, "Unsupported protocol version"};
inline constexpr RpcErrorKind kNoSession{-32603, "cannot create a session"};
inline constexpr RpcErrorKind kDeviceOffline{-32000, "device is offline"};
inline constexpr RpcErrorKind kDeviceGone{-32002, "the device disconnected before answering"};
inline constexpr RpcErrorKind kDeviceBusy{-32003, "too many requests are waiting for this device"};
inline constexpr RpcErrorKind kTooLarge{-32004, "the request is too large for the device"};
inline constexpr RpcErrorKind kDeviceTimeout{-32005, "the device did not answer in time"};
inline constexpr RpcErrorKind kSessionNotFound{-32006, "Session not found"};  // with HTTP 404
// A node of a cluster that has lost its connection to the others (with HTTP 503).
inline constexpr RpcErrorKind kClusterUnreachable{-32007,
                                                  "this relay node cannot reach the cluster"};
inline constexpr RpcErrorKind kCancelled{-32800, "request cancelled"};
// An answer from the device that the relay cannot read: its text goes on with ": " and the
// fault (device_frame_fault's words, or kWrongAnswerId).
inline constexpr RpcErrorKind kMalformedAnswer{-32008, "the device sent a malformed answer"};
inline constexpr std::string_view kWrongAnswerId = "an id the relay did not send";
// Tasks: a task id this session does not have (any more), a cancel of a task that has ended,
// a task asked of a tool that does not run as one, an endpoint that keeps too many, and a
// result beyond what the relay keeps.
inline constexpr RpcErrorKind kTaskNotFound{-32602, "Task not found"};
inline constexpr RpcErrorKind kTaskEnded{-32602, "Cannot cancel a task that has already ended"};
inline constexpr RpcErrorKind kTaskUnsupported{-32601, "This tool does not run as a task"};
inline constexpr RpcErrorKind kTooManyTasks{-32009, "too many tasks are kept for this endpoint"};
// The device's own requests (devices/device_requests.h), answered to the device: too many login
// codes lately, a code the store could not issue, params that the method does not take.
inline constexpr RpcErrorKind kTooManyLoginCodes{-32011,
                                                 "too many login codes; try again in a minute"};
inline constexpr RpcErrorKind kNoLoginCode{-32012, "the login code could not be issued"};
inline constexpr RpcErrorKind kLoginCodeParams{-32602, "corvane/login_code takes no params"};
inline constexpr RpcErrorKind kTaskResultTooLarge{
    -32010, "the result is larger than the relay keeps for a task"};

}  // namespace corvane::relay
